#include "control/commands.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "protocol/journal.h"
#include "protocol/protocol.h"
#include "protocol/rules.h"
#include "protocol/strings.h"

namespace quorvel {

namespace {

namespace p = protocol;

// A channel number from the app, confined to the channels in force.
std::uint8_t clampChannel(int n, int channels) {
    // The upper bound comes first: with no channels, 5 becomes -1 and then 0. With 32 channels, 40
    // gives 31 and -3 gives 0.
    if (n >= channels) n = channels - 1;
    if (n < 0) n = 0;
    return static_cast<std::uint8_t>(n);
}

// The operator's choice of a channel: in force at once, and kept as chosen so
// that a narrower grant only narrows it for as long as it lasts.
void choose(std::atomic<std::uint8_t>& in_force, std::atomic<std::uint8_t>& chosen,
            std::uint8_t channel) {
    in_force.store(channel);
    chosen.store(channel);
}

// The channel after the one in force, wrapping at the channels there are.
std::uint8_t plusChannel(const std::atomic<std::uint8_t>& ch, int channels) {
    const int next = ch.load() + 1;
    return next >= channels ? 0 : static_cast<std::uint8_t>(next);
}

void chooseArmed(EngineState& s, std::uint32_t mask) {
    setArmedMask(s, mask);
    s.chosen_armed.store(mask);
}

// The number of a single-number pattern command: text matched word, so a
// number follows it.
int numberAfter(const char* text, const char* word) {
    int n = 0;
    // scanInt saturates, so a huge number reaches the caller as INT_MAX, which clampChannel turns
    // into the last channel.
    scanInt(text + std::strlen(word), n);
    return n;
}

// What one row of protocol::kCommands does: its action, which gets the whole
// text. The row's rule (protocol/rules.h) says when it is not applied.
struct CommandHandler {
    const char* word;  // the row's word, so that the two tables are seen to agree
    void (*action)(const Context& ctx, const char* text);
};

// While the file player cues, moving through the list cues the entry reached.
void cueTheNewEntry(EngineState& s) {
    // With cueing off nothing changes here, so kPlayPrev and kPlayNext then alter only the entry
    // number.
    if (s.cuemode.load() != kCueOff) {
        s.playmode.store(kPlayCueing);
        s.cuemode.store(kCueOn);
    }
}

// One row per command, in the order of protocol::kCommands.
constexpr CommandHandler kHandlers[] = {
    {p::kPlayCue,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         // playmode is read before the next line overwrites it; the other way round, the idle
         // case, which gives kCuePending, would be lost.
         s.cuemode.store(s.playmode.load() != kPlayIdle ? kCueSearching : kCuePending);
         s.playmode.store(kPlayCueing);
     }},
    {p::kPlayPlay,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         // Playing doesn't end cueing: the cue mode stays on beside kPlayPlayingCued, and only
         // kPlayStop and kPlayListup switch it off here.
         if (s.cuemode.load() != kCueOff) {
             s.cuemode.store(kCueOn);
             s.playmode.store(kPlayPlayingCued);
         } else {
             s.playmode.store(kPlayPlaying);
         }
     }},
    {p::kPlayStop,
     [](const Context& ctx, const char*) {
         ctx.state.playmode.store(kPlayIdle);
         ctx.state.cuemode.store(kCueOff);
     }},
    {p::kPlayGetlist,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         // A busy player keeps its mode and only has its list counter restarted; storing kPlayList
         // would replace the mode it is in.
         if (s.playmode.load() != kPlayIdle)
             s.playfilelistcounter.store(kListCounterRestart);
         else
             s.playmode.store(kPlayList);
     }},
    // The number is stored as sent; the file player refuses an entry outside its list.
    {p::kPlayOpen,
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         // Stored before kPlayOpenEntry, so the player can't take up the mode with the old number.
         s.playfilenumber.store(numberAfter(text, p::kPlayOpen));
         s.playmode.store(kPlayOpenEntry);
         if (s.cuemode.load() != kCueOff) s.cuemode.store(kCueOn);
     }},
    {p::kPlayListup,
     [](const Context& ctx, const char*) {
         ctx.state.playmode.store(kPlayUp);
         ctx.state.cuemode.store(kCueOff);
     }},
    {p::kPlayPrev,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         const int n = s.playfilenumber.load();
         s.playfilenumber.store(n > 0 ? n - 1 : 0);
         cueTheNewEntry(s);
     }},
    {p::kPlayNext,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         const int n = s.playfilenumber.load();
         const int last = s.playlistlength.load() - 1;
         // In a list of 6, 4 moves to 5 and 5 stays; 9, which kPlayOpen may have stored, comes
         // back to 5.
         s.playfilenumber.store(n < last ? n + 1 : last);
         cueTheNewEntry(s);
     }},
    {p::kPlayLeftPlus,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         choose(s.play_channel[0], s.chosen_play[0],
                plusChannel(s.play_channel[0], s.playchannels()));
     }},
    {p::kPlayLeft,
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         choose(s.play_channel[0], s.chosen_play[0],
                clampChannel(numberAfter(text, p::kPlayLeft), s.playchannels()));
     }},
    {p::kPlayRightPlus,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         choose(s.play_channel[1], s.chosen_play[1],
                plusChannel(s.play_channel[1], s.playchannels()));
     }},
    {p::kPlayRight,
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         choose(s.play_channel[1], s.chosen_play[1],
                clampChannel(numberAfter(text, p::kPlayRight), s.playchannels()));
     }},
    {p::kListenLeftPlus,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         choose(s.listen_channel[0], s.chosen_listen[0],
                plusChannel(s.listen_channel[0], s.recchannels()));
     }},
    {p::kListenLeft,
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         choose(s.listen_channel[0], s.chosen_listen[0],
                clampChannel(numberAfter(text, p::kListenLeft), s.recchannels()));
     }},
    {p::kListenRightPlus,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         choose(s.listen_channel[1], s.chosen_listen[1],
                plusChannel(s.listen_channel[1], s.recchannels()));
     }},
    {p::kListenRight,
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         choose(s.listen_channel[1], s.chosen_listen[1],
                clampChannel(numberAfter(text, p::kListenRight), s.recchannels()));
     }},
    {p::kRecPlay, [](const Context& ctx, const char*) { ctx.state.recmode.store(kRecPlaying); }},
    {p::kRecStop, [](const Context& ctx, const char*) { ctx.state.recmode.store(kRecStopped); }},
    {p::kRecRecord,
     [](const Context& ctx, const char*) { ctx.state.recmode.store(kRecRecording); }},
    {p::kRecSkipPrev,
     [](const Context& ctx, const char*) {
         const int n = ctx.state.recfilenumber.load();
         ctx.state.recfilenumber.store(n > 0 ? n - 1 : 0);
     }},
    {p::kRecSkipNext,
     [](const Context& ctx, const char*) {
         const int n = ctx.state.recfilenumber.load();
         const int last = ctx.state.reclistlength.load() - 1;
         ctx.state.recfilenumber.store(n < last ? n + 1 : last);
     }},
    {p::kRecResetSamplesLost,
     [](const Context& ctx, const char*) { ctx.state.samples_lost.store(0); }},
    {p::kRecSelect,
     [](const Context& ctx, const char*) {
         EngineState& s = ctx.state;
         if (armedMask(s) != 0) {
             chooseArmed(s, 0);
             say(Priority::kInfo, "rec_channelmode 0");
         } else {
             chooseArmed(s, 0xFFFFFFFFu);
             say(Priority::kInfo, "rec_channelmode 1\n");
         }
     }},
    // A channel number outside the 32 bits of the mask is ignored.
    {p::kRecToggle,
     [](const Context& ctx, const char* text) {
         const int getchan = numberAfter(text, p::kRecToggle);
         if (getchan < 0 || getchan >= kMaxChannels) return;
         EngineState& s = ctx.state;
         auto& byte = s.rec_channelmode[getchan / 8];
         const std::uint8_t value = byte.load() ^ static_cast<std::uint8_t>(1u << (getchan % 8));
         byte.store(value);
         // The input as it shows now is the choice; the others stay as chosen.
         const std::uint32_t bit = 1u << getchan;
         const std::uint32_t chosen = s.chosen_armed.load();
         s.chosen_armed.store((value >> (getchan % 8)) & 1u ? chosen | bit : chosen & ~bit);
         say(Priority::kInfo, "rec_channelmode[%d] = %d\n", getchan / 8, value);
     }},
    // -1 turns the single-channel monitor off; anything below names no channel.
    {p::kRecListen,
     [](const Context& ctx, const char* text) {
         const int getchan = numberAfter(text, p::kRecListen);
         if (getchan < kRecListenOff) return;
         EngineState& s = ctx.state;
         const int single = s.rec_listen.load() == getchan ? kRecListenOff : getchan;
         s.rec_listen.store(single);
         s.chosen_rec_listen.store(single);
     }},
    {p::kRecSeek,
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         s.rec_seek.store(static_cast<std::uint32_t>(numberAfter(text, p::kRecSeek)));
         if (s.rec_seek_changed.load() <= kSeekNone) s.rec_seek_changed.store(kSeekRequested);
     }},
    // Each number is stored as soon as it is read; those not read keep their values.
    {p::kConnect[0],
     [](const Context& ctx, const char* text) {
         EngineState& s = ctx.state;
         std::atomic<int>* fields[] = {&s.year, &s.month, &s.day, &s.hour, &s.minute, &s.second};
         static_assert(std::size(fields) == std::size(p::kConnect));
         matchPattern(text, p::kConnect, 6, [&](int k, int v) { fields[k]->store(v); });
         s.time_sync.store(1);
         s.playfilelistcounter.store(kListCounterRestart);
     }},
    {p::kSystemUpdate, [](const Context& ctx, const char*) { ctx.state.get_update.store(1); }},
    {p::kSystemShutdown,
     [](const Context& ctx, const char*) { ctx.seams.shell("shutdown now -h"); }},
    {p::kSystemReboot, [](const Context& ctx, const char*) { ctx.seams.shell("reboot"); }},
};

constexpr bool servesEveryCommandInOrder() {
    if (std::size(kHandlers) != std::size(p::kCommands)) return false;
    for (std::size_t i = 0; i < std::size(kHandlers); ++i)
        if (kHandlers[i].word != p::kCommands[i].word) return false;
    return true;
}
// dispatchCommand uses a row's index in kCommands to pick from kHandlers; a moved or missing row
// would run another command's action, so it fails the build instead.
static_assert(servesEveryCommandInOrder());

}  // namespace

void dispatchCommand(const Context& ctx, const char* text) {
    // No text matches two rows, so the first row that matches is the command.
    const p::CommandWord* command = p::findCommand(text);
    if (command == nullptr) return;
    const CommandHandler& handler = kHandlers[command - p::kCommands];
    p::Modes modes = modesOf(ctx.state);
    // Only a recording's start waits for an update to end.
    if (command->rule == p::Rule::kRecordingCanStart)
        modes.update_under_way = updateUnderWay(ctx.state, ctx.seams.monotonic_ms());
    if (p::ruleAllows(command->rule, modes)) handler.action(ctx, text);
    // A thread resting while idle looks at the modes now, as it would at its next block.
    wakeIdleThreads(ctx.state);
}

}  // namespace quorvel
