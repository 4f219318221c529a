#include "control/commands.h"

#include <cstdio>
#include <iterator>

#include "common/protocol.h"
#include "common/strings.h"

namespace quorvel {

namespace {

// A channel number from the app, confined to the channels in force.
std::uint8_t clampChannel(int n, int channels) {
    if (n >= channels) n = channels - 1;
    if (n < 0) n = 0;
    return static_cast<std::uint8_t>(n);
}

void plusChannel(std::atomic<std::uint8_t>& ch, int channels) {
    const int next = ch.load() + 1;
    ch.store(next >= channels ? 0 : static_cast<std::uint8_t>(next));
}

// A single-number pattern command; true when it matched, with N in n.
bool matchOne(const char* text, const char* literal, int& n) {
    const char* const literals[] = {literal};
    return matchPattern(text, literals, 1, [&](int, int v) { n = v; }) > 0;
}

}  // namespace

void dispatchCommand(const Context& ctx, const char* text) {
    namespace p = protocol;
    EngineState& s = ctx.state;
    int getchan = 0;
    int c = 0;

    if (startsWith(text, p::kPlayCue) && s.playlock.load() != kLockMultitrack) {
        s.cuemode.store(s.playmode.load() != kPlayIdle ? kCueSearching : kCuePending);
        s.playmode.store(kPlayCueing);
    }
    if (startsWith(text, p::kPlayPlay) && s.playlock.load() != kLockMultitrack) {
        if (s.cuemode.load() != kCueOff) {
            s.cuemode.store(kCueOn);
            s.playmode.store(kPlayPlayingCued);
        } else {
            s.playmode.store(kPlayPlaying);
        }
    }
    if (startsWith(text, p::kPlayStop)) {
        s.playmode.store(kPlayIdle);
        s.cuemode.store(kCueOff);
    }
    if (startsWith(text, p::kPlayGetlist)) {
        if (s.playmode.load() != kPlayIdle)
            s.playfilelistcounter.store(kListCounterRestart);
        else
            s.playmode.store(kPlayList);
    }
    // The number is stored as sent; the file player refuses an entry outside its list.
    if (matchOne(text, p::kPlayOpen, getchan)) {
        s.playfilenumber.store(getchan);
        s.playmode.store(kPlayOpenEntry);
        if (s.cuemode.load() != kCueOff) s.cuemode.store(kCueOn);
    }
    if (startsWith(text, p::kPlayListup)) {
        s.playmode.store(kPlayUp);
        s.cuemode.store(kCueOff);
    }
    if (startsWith(text, p::kPlayPrev)) {
        const int n = s.playfilenumber.load();
        s.playfilenumber.store(n > 0 ? n - 1 : 0);
        if (s.cuemode.load() != kCueOff) {
            s.playmode.store(kPlayCueing);
            s.cuemode.store(kCueOn);
        }
    }
    if (startsWith(text, p::kPlayNext)) {
        const int n = s.playfilenumber.load();
        const int last = s.playlistlength.load() - 1;
        s.playfilenumber.store(n < last ? n + 1 : last);
        if (s.cuemode.load() != kCueOff) {
            s.playmode.store(kPlayCueing);
            s.cuemode.store(kCueOn);
        }
    }
    if (startsWith(text, p::kPlayLeftPlus)) plusChannel(s.play_channel[0], s.playchannels());
    if (matchOne(text, p::kPlayLeft, c)) s.play_channel[0].store(clampChannel(c, s.playchannels()));
    if (startsWith(text, p::kPlayRightPlus)) plusChannel(s.play_channel[1], s.playchannels());
    if (matchOne(text, p::kPlayRight, c))
        s.play_channel[1].store(clampChannel(c, s.playchannels()));
    if (startsWith(text, p::kListenLeftPlus) && s.rec_listen.load() == kRecListenOff)
        plusChannel(s.listen_channel[0], s.recchannels());
    if (matchOne(text, p::kListenLeft, c))
        s.listen_channel[0].store(clampChannel(c, s.recchannels()));
    if (startsWith(text, p::kListenRightPlus) && s.rec_listen.load() == kRecListenOff)
        plusChannel(s.listen_channel[1], s.recchannels());
    if (matchOne(text, p::kListenRight, c))
        s.listen_channel[1].store(clampChannel(c, s.recchannels()));

    if (startsWith(text, p::kRecPlay) && s.playlock.load() == kLockFree &&
        s.reclock.load() == kRecUnlocked)
        s.recmode.store(kRecPlaying);
    if (startsWith(text, p::kRecStop)) s.recmode.store(kRecStopped);
    if (startsWith(text, p::kRecRecord) && s.reclock.load() == kRecUnlocked)
        s.recmode.store(kRecRecording);
    if (startsWith(text, p::kRecSkipPrev) && s.reclock.load() == kRecUnlocked) {
        const int n = s.recfilenumber.load();
        s.recfilenumber.store(n > 0 ? n - 1 : 0);
    }
    if (startsWith(text, p::kRecSkipNext) && s.reclock.load() == kRecUnlocked) {
        const int n = s.recfilenumber.load();
        const int last = s.reclistlength.load() - 1;
        s.recfilenumber.store(n < last ? n + 1 : last);
    }
    if (startsWith(text, p::kRecResetSamplesLost)) s.samples_lost.store(0);
    if (startsWith(text, p::kRecSelect) && s.reclock.load() == kRecUnlocked) {
        if (armedMask(s) != 0) {
            setArmedMask(s, 0);
            std::printf("rec_channelmode 0");
        } else {
            setArmedMask(s, 0xFFFFFFFFu);
            std::printf("rec_channelmode 1\n");
        }
    }
    // A channel number outside the 32 bits of the mask is ignored.
    if (matchOne(text, p::kRecToggle, getchan) && s.reclock.load() == kRecUnlocked &&
        getchan >= 0 && getchan < kMaxChannels) {
        auto& byte = s.rec_channelmode[getchan / 8];
        const std::uint8_t value = byte.load() ^ static_cast<std::uint8_t>(1u << (getchan % 8));
        byte.store(value);
        std::printf("rec_channelmode[%d] = %d\n", getchan / 8, value);
    }
    // -1 turns the single-channel monitor off; anything below names no channel.
    if (matchOne(text, p::kRecListen, getchan) && getchan >= kRecListenOff)
        s.rec_listen.store(s.rec_listen.load() == getchan ? kRecListenOff : getchan);
    int seek = 0;
    if (matchOne(text, p::kRecSeek, seek)) {
        s.rec_seek.store(static_cast<std::uint32_t>(seek));
        if (s.rec_seek_changed.load() <= kSeekNone) s.rec_seek_changed.store(kSeekRequested);
    }
    {
        std::atomic<int>* fields[] = {&s.year, &s.month, &s.day, &s.hour, &s.minute, &s.second};
        static_assert(std::size(fields) == std::size(p::kConnect));
        if (matchPattern(text, p::kConnect, 6, [&](int k, int v) { fields[k]->store(v); }) > 0) {
            s.time_sync.store(1);
            s.playfilelistcounter.store(kListCounterRestart);
        }
    }
    if (startsWith(text, p::kSystemUpdate)) s.get_update.store(1);
    if (startsWith(text, p::kSystemShutdown) && s.reclock.load() == kRecUnlocked &&
        s.playlock.load() == kLockFree)
        ctx.seams.shell("shutdown now -h");
    if (startsWith(text, p::kSystemReboot) && s.reclock.load() == kRecUnlocked &&
        s.playlock.load() == kLockFree)
        ctx.seams.shell("reboot");
}

}  // namespace quorvel
