/*
 * Feeds command texts to dispatchCommand and checks what they leave in the service state, what
 * they print and which shell lines they run. A table of cases drives one parameterised test, where
 * a fresh service is prepared, given one text and compared. The overlap tests take a snapshot of
 * named values on either side of a command and compare the names that changed, then search the
 * command table itself for words nested in one another. The remaining tests cover waking an idle
 * thread, the guards on shutdown and reboot, and the refusals that hold from rec_record until
 * rec_stop.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/commands.h"
#include "protocol/protocol.h"
#include "protocol/strings.h"
#include "support/fixture.h"

namespace quorvel {
namespace {

using test::Service;

// One row of the table: before prepares the state, text is dispatched as it stands, line end and
// trailing words included, and check looks at the result. A check sees only the fields it names,
// so a row says nothing about the others.
struct CommandCase {
    const char* name;
    const char* text;
    std::function<void(EngineState&)> before;
    std::function<void(const EngineState&)> check;
    // Compared exactly, line end included. A row that leaves it out therefore demands that the
    // command prints nothing at all.
    const char* printed = "";
};

// For rows that start from the fixture's own state; before is called for every row, so it must
// hold something callable.
void none(EngineState&) {}

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, TextChangesStateAndPrints) {
    const CommandCase& c = GetParam();
    Service svc;
    c.before(svc.state);
    ::testing::internal::CaptureStdout();
    dispatchCommand(svc.ctx, c.text);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    c.check(svc.state);
    // No row of this table may reach the shell, not even the update request, which only sets
    // get_update. Commands that do run a shell line belong in the SystemCommands test.
    EXPECT_TRUE(svc.world.commands().empty());
}

const CommandCase kCommands[] = {
    // Prefix commands: anything may follow, but case and leading blanks matter.
    {"stop_with_line_end", "play_stop\n",
     [](EngineState& s) {
         // Both values start away from 0, so the zeros checked below can only come from the
         // command. Rows that expect a refusal work the other way round and check that the
         // starting value survived.
         s.playmode = 1;
         s.cuemode = 4;
     },
     [](const EngineState& s) {
         EXPECT_EQ(s.playmode, 0);
         EXPECT_EQ(s.cuemode, 0);
     }},
    {"stop_in_capitals", "PLAY_STOP", [](EngineState& s) { s.playmode = 1; },
     [](const EngineState& s) { EXPECT_EQ(s.playmode, 1); }},
    {"stop_with_leading_blank", " play_stop", [](EngineState& s) { s.playmode = 1; },
     [](const EngineState& s) { EXPECT_EQ(s.playmode, 1); }},
    // Cue and play.
    {"cue_from_idle", "play_cue", none,
     [](const EngineState& s) {
         // The same text gives cuemode 2 from playmode 0 but 3 when something was already playing,
         // as the next row expects; playmode becomes 4 either way.
         EXPECT_EQ(s.cuemode, 2);
         EXPECT_EQ(s.playmode, 4);
     }},
    {"cue_while_playing", "play_cue", [](EngineState& s) { s.playmode = 1; },
     [](const EngineState& s) {
         EXPECT_EQ(s.cuemode, 3);
         EXPECT_EQ(s.playmode, 4);
     }},
    {"cue_refused_while_multitrack_holds_output", "play_cue",
     [](EngineState& s) { s.playlock = 1; },
     [](const EngineState& s) {
         EXPECT_EQ(s.cuemode, 0);
         EXPECT_EQ(s.playmode, 0);
     }},
    {"cue_allowed_while_file_player_holds_output", "play_cue",
     [](EngineState& s) {
         // Lock value 2 does not stop a cue, while 1 in the row above does. A guard that only
         // asked whether playlock is nonzero would fail here.
         s.playlock = 2;
         s.playmode = 3;
     },
     [](const EngineState& s) {
         EXPECT_EQ(s.cuemode, 3);
         EXPECT_EQ(s.playmode, 4);
     }},
    {"play_after_cue", "play_play",
     [](EngineState& s) {
         s.cuemode = 4;
         s.playmode = 3;
     },
     [](const EngineState& s) {
         // A cue in progress turns play_play into cuemode 1 with playmode 2. Without one, the next
         // row expects cuemode to stay 0 and playmode to become 1.
         EXPECT_EQ(s.cuemode, 1);
         EXPECT_EQ(s.playmode, 2);
     }},
    {"play_without_cue", "play_play", none,
     [](const EngineState& s) {
         EXPECT_EQ(s.cuemode, 0);
         EXPECT_EQ(s.playmode, 1);
     }},
    {"play_refused_while_multitrack_holds_output", "play_play",
     [](EngineState& s) { s.playlock = 1; },
     [](const EngineState& s) { EXPECT_EQ(s.playmode, 0); }},
    {"getlist_while_idle_requests_list", "play_getlist",
     [](EngineState& s) { s.playfilelistcounter = 3; },
     [](const EngineState& s) {
         // From idle the request goes through playmode and leaves the paging counter at 3. While
         // playing, playmode has to stay as it is, so the next row expects the counter to be set
         // to -2 instead.
         EXPECT_EQ(s.playmode, 12);
         EXPECT_EQ(s.playfilelistcounter, 3);
     }},
    {"getlist_while_playing_restarts_paging", "play_getlist",
     [](EngineState& s) { s.playmode = 1; },
     [](const EngineState& s) {
         EXPECT_EQ(s.playmode, 1);
         EXPECT_EQ(s.playfilelistcounter, -2);
     }},
    {"listup", "play_listup", [](EngineState& s) { s.cuemode = 1; },
     [](const EngineState& s) {
         // The list request also drops a cue, which is why this row starts with cuemode 1.
         EXPECT_EQ(s.playmode, 11);
         EXPECT_EQ(s.cuemode, 0);
     }},
    // play_open_%d as scanf reads it.
    {"open_7", "play_open_7", none,
     [](const EngineState& s) {
         EXPECT_EQ(s.playfilenumber, 7);
         EXPECT_EQ(s.playmode, 10);
     }},
    {"open_blank_and_plus_and_trailing_text", "play_open_ +12abc", none,
     [](const EngineState& s) {
         // As with %d, the blank before the number is skipped, the plus is taken as a sign and
         // reading ends at the first letter, so " +12abc" yields 12.
         EXPECT_EQ(s.playfilenumber, 12);
         EXPECT_EQ(s.playmode, 10);
     }},
    {"open_negative_is_stored", "play_open_-4", none,
     [](const EngineState& s) {
         // The command stores the number without checking it against the list, so code that uses
         // playfilenumber as an index must expect values outside the list.
         EXPECT_EQ(s.playfilenumber, -4);
         EXPECT_EQ(s.playmode, 10);
     }},
    {"open_literal_only", "play_open_", [](EngineState& s) { s.playfilenumber = 3; },
     [](const EngineState& s) {
         // With no digit after the word the conversion fails, and a failed conversion must change
         // nothing: the earlier number 3 stays and no open is requested.
         EXPECT_EQ(s.playfilenumber, 3);
         EXPECT_EQ(s.playmode, 0);
     }},
    {"open_letters", "play_open_x7", none, [](const EngineState& s) { EXPECT_EQ(s.playmode, 0); }},
    {"open_sign_only", "play_open_-", none, [](const EngineState& s) { EXPECT_EQ(s.playmode, 0); }},
    {"open_too_large_saturates", "play_open_99999999999", none,
     [](const EngineState& s) {
         // The C standard leaves %d undefined for a number that does not fit an int. This row
         // fixes the outcome: 99999999999 becomes INT_MAX and still counts as a number read.
         EXPECT_EQ(s.playfilenumber, INT_MAX);
         EXPECT_EQ(s.playmode, 10);
     }},
    {"open_while_cueing_rearms_cue", "play_open_2", [](EngineState& s) { s.cuemode = 4; },
     [](const EngineState& s) { EXPECT_EQ(s.cuemode, 1); }},
    // Moving through the media list.
    {"prev_at_zero", "play_prev", none,
     [](const EngineState& s) { EXPECT_EQ(s.playfilenumber, 0); }},
    {"prev_while_cueing", "play_prev",
     [](EngineState& s) {
         s.playfilenumber = 3;
         s.cuemode = 3;
     },
     [](const EngineState& s) {
         // Stepping back from 3 to 2 during a cue also sets playmode 4 and cuemode 1. In the row
         // before, with no cue and already at 0, the number stays at 0 instead of going negative.
         EXPECT_EQ(s.playfilenumber, 2);
         EXPECT_EQ(s.playmode, 4);
         EXPECT_EQ(s.cuemode, 1);
     }},
    {"next_on_last_entry", "play_next",
     [](EngineState& s) {
         // Three entries have the indexes 0 to 2, so 2 + 1 is held at 2 and no playback is
         // requested. With an empty list the same limit, length minus one, gives the -1 that the
         // next row expects.
         s.playlistlength = 3;
         s.playfilenumber = 2;
     },
     [](const EngineState& s) {
         EXPECT_EQ(s.playfilenumber, 2);
         EXPECT_EQ(s.playmode, 0);
     }},
    {"next_on_empty_list", "play_next", none,
     [](const EngineState& s) { EXPECT_EQ(s.playfilenumber, -1); }},
    // Output channels of the file player.
    {"play_L_40", "play_L_40", none,
     [](const EngineState& s) { EXPECT_EQ(s.play_channel[0], 31); }},
    {"play_L_minus_3", "play_L_-3", none,
     [](const EngineState& s) { EXPECT_EQ(s.play_channel[0], 0); }},
    {"play_L_plus_wraps", "play_L_plus", [](EngineState& s) { s.play_channel[0] = 31; },
     [](const EngineState& s) { EXPECT_EQ(s.play_channel[0], 0); }},
    {"play_R_plus", "play_R_plus", none,
     [](const EngineState& s) { EXPECT_EQ(s.play_channel[1], 2); }},
    {"play_R_20_on_16_channels", "play_R_20",
     [](EngineState& s) { s.play_geometry = DeviceGeometry::of(16); },
     [](const EngineState& s) { EXPECT_EQ(s.play_channel[1], 15); }},
    // Monitor channels.
    {"listen_L_plus_blocked_by_single_monitor", "listen_L_plus",
     [](EngineState& s) { s.rec_listen = 5; },
     [](const EngineState& s) { EXPECT_EQ(s.listen_channel[0], 6); }},
    {"listen_L_3_not_blocked", "listen_L_3", [](EngineState& s) { s.rec_listen = 5; },
     [](const EngineState& s) { EXPECT_EQ(s.listen_channel[0], 3); }},
    {"listen_R_plus_wraps", "listen_R_plus", [](EngineState& s) { s.listen_channel[1] = 31; },
     [](const EngineState& s) { EXPECT_EQ(s.listen_channel[1], 0); }},
    {"listen_R_99", "listen_R_99", none,
     [](const EngineState& s) { EXPECT_EQ(s.listen_channel[1], 31); }},
    {"rec_listen_5", "rec_listen_5", none,
     [](const EngineState& s) { EXPECT_EQ(s.rec_listen, 5); }},
    {"rec_listen_5_again_turns_off", "rec_listen_5", [](EngineState& s) { s.rec_listen = 5; },
     [](const EngineState& s) { EXPECT_EQ(s.rec_listen, -1); }},
    {"rec_listen_below_minus_one_ignored", "rec_listen_-7",
     [](EngineState& s) { s.rec_listen = 3; },
     [](const EngineState& s) { EXPECT_EQ(s.rec_listen, 3); }},
    // Transport.
    {"rec_play", "rec_play", none, [](const EngineState& s) { EXPECT_EQ(s.recmode, 1); }},
    {"rec_play_refused_by_file_player_lock", "rec_play", [](EngineState& s) { s.playlock = 2; },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 0); }},
    {"rec_record", "rec_record", [](EngineState& s) { s.rec_channelmode[0] = 1; },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 2); }},
    // A recording would keep nothing: not started.
    {"rec_record_with_nothing_armed", "rec_record", none,
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 0); }},
    {"rec_record_armed_beyond_the_grant", "rec_record",
     [](EngineState& s) {
         // Each byte of rec_channelmode holds eight inputs, so bit 4 of byte 2 is 2 * 8 + 4 = 20.
         // A 16-channel device delivers inputs 0 to 15 only, so something is armed and yet there
         // is nothing to record.
         s.rec_channelmode[2] = 0x10;  // input 20
         s.rec_geometry = DeviceGeometry::of(16);
     },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 0); }},
    // The package the updater installs restarts the service.
    {"rec_record_while_an_update_runs", "rec_record",
     [](EngineState& s) {
         // An input is armed so that the running update is the only reason left for refusing.
         s.rec_channelmode[0] = 1;
         // The update counts as running while the clock is before this moment, and 0 is before 1.
         s.update_until_ms = 1;  // the fake clock stands at 0
     },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 0); }},
    // Asked for a moment ago, before the recorder has taken its lock: the
    // commands that a recording refuses are refused already.
    {"rec_play_after_rec_record", "rec_play", [](EngineState& s) { s.recmode = 2; },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 2); }},
    {"skipnext_after_rec_record", "rec_skipnext",
     [](EngineState& s) {
         // Three entries leave room to skip from 0 to 1, so a number still at 0 shows the refusal
         // and not the end of the list.
         s.reclistlength = 3;
         s.recmode = 2;
     },
     [](const EngineState& s) { EXPECT_EQ(s.recfilenumber, 0); }},
    {"select_after_rec_record", "rec_select",
     [](EngineState& s) {
         // With an input armed, rec_select would otherwise disarm everything and the mask would
         // read 0, as in the select_disarms_all row.
         s.rec_channelmode[0] = 1;
         s.recmode = 2;
     },
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 1u); }},
    {"toggle_after_rec_record", "rec_toggle_0",
     [](EngineState& s) {
         // Toggling input 0 would clear this very bit, so a mask that is still 1 means the command
         // was refused.
         s.rec_channelmode[0] = 1;
         s.recmode = 2;
     },
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 1u); }},
    {"rec_record_while_recording", "rec_record",
     [](EngineState& s) {
         s.rec_channelmode[0] = 1;
         // The lock alone has to refuse here: recmode is 0, so a guard that looked only at the
         // requested mode would let a second recording start.
         s.reclock = 1;
         s.recmode = 0;
     },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 0); }},
    {"rec_stop_while_recording", "rec_stop",
     [](EngineState& s) {
         // Stopping is the one transport command here that must get through while the recorder
         // holds its lock. It only withdraws the request; the row does not expect reclock to
         // change.
         s.reclock = 1;
         s.recmode = 2;
     },
     [](const EngineState& s) { EXPECT_EQ(s.recmode, 0); }},
    {"skipnext_on_empty_list", "rec_skipnext", none,
     [](const EngineState& s) { EXPECT_EQ(s.recfilenumber, -1); }},
    {"skipnext", "rec_skipnext", [](EngineState& s) { s.reclistlength = 3; },
     [](const EngineState& s) { EXPECT_EQ(s.recfilenumber, 1); }},
    {"skipnext_while_recording", "rec_skipnext",
     [](EngineState& s) {
         s.reclistlength = 3;
         s.reclock = 1;
     },
     [](const EngineState& s) { EXPECT_EQ(s.recfilenumber, 0); }},
    {"skipprev", "rec_skipprev", [](EngineState& s) { s.recfilenumber = 2; },
     [](const EngineState& s) { EXPECT_EQ(s.recfilenumber, 1); }},
    {"reset_samples_lost", "rec_reset_samples_lost", [](EngineState& s) { s.samples_lost = 100; },
     [](const EngineState& s) { EXPECT_EQ(s.samples_lost, 0); }},
    // Arming.
    {"select_arms_all", "rec_select", none,
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 0xFFFFFFFFu); }, "rec_channelmode 1\n"},
    {"select_disarms_all", "rec_select", [](EngineState& s) { s.rec_channelmode[3] = 0x80; },
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 0u); }, "rec_channelmode 0"},
    {"select_while_recording", "rec_select", [](EngineState& s) { s.reclock = 1; },
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 0u); }},
    {"toggle_9", "rec_toggle_9", none,
     [](const EngineState& s) { EXPECT_EQ(s.rec_channelmode[1], 2); }, "rec_channelmode[1] = 2\n"},
    {"toggle_31_off", "rec_toggle_31", [](EngineState& s) { s.rec_channelmode[3] = 0xFF; },
     [](const EngineState& s) { EXPECT_EQ(s.rec_channelmode[3], 0x7F); },
     "rec_channelmode[3] = 127\n"},
    {"toggle_32_ignored", "rec_toggle_32", none,
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 0u); }},
    {"toggle_minus_1_ignored", "rec_toggle_-1", none,
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 0u); }},
    {"toggle_while_recording", "rec_toggle_0", [](EngineState& s) { s.reclock = 1; },
     [](const EngineState& s) { EXPECT_EQ(armedMask(s), 0u); }},
    // Seek.
    {"seek_60", "rec_seek_60", none,
     [](const EngineState& s) {
         // The flag goes from 0 to 1 to announce the new position.
         EXPECT_EQ(s.rec_seek, 60u);
         EXPECT_EQ(s.rec_seek_changed, 1);
     }},
    {"seek_while_pending_keeps_flag", "rec_seek_30", [](EngineState& s) { s.rec_seek_changed = 2; },
     [](const EngineState& s) {
         // A flag already at 2 is not set back to 1, yet the position is replaced, so the latest
         // seek wins without disturbing the one under way.
         EXPECT_EQ(s.rec_seek, 30u);
         EXPECT_EQ(s.rec_seek_changed, 2);
     }},
    {"seek_negative_wraps_unsigned", "rec_seek_-1", none,
     [](const EngineState& s) { EXPECT_EQ(s.rec_seek, 0xFFFFFFFFu); }},
    // Clock and paging.
    {"connect_full", "connect_2024-5-6_7:8:9", [](EngineState& s) { s.playfilelistcounter = 4; },
     [](const EngineState& s) {
         EXPECT_EQ(s.year, 2024);
         EXPECT_EQ(s.month, 5);
         EXPECT_EQ(s.day, 6);
         EXPECT_EQ(s.hour, 7);
         EXPECT_EQ(s.minute, 8);
         EXPECT_EQ(s.second, 9);
         EXPECT_EQ(s.time_sync, 1);
         // A connect restarts paging with the same -2 that play_getlist uses during playback; the
         // counter starts at 4 to make that visible.
         EXPECT_EQ(s.playfilelistcounter, -2);
     }},
    {"connect_year_only", "connect_2025",
     [](EngineState& s) {
         // Fields that the text does not reach must keep their values, so two of them start away
         // from 0.
         s.month = 11;
         s.second = 42;
     },
     [](const EngineState& s) {
         EXPECT_EQ(s.year, 2025);
         EXPECT_EQ(s.month, 11);
         EXPECT_EQ(s.second, 42);
         EXPECT_EQ(s.time_sync, 1);
         EXPECT_EQ(s.playfilelistcounter, -2);
     }},
    {"connect_partial", "connect_2024-5-x", none,
     [](const EngineState& s) {
         // Reading stops at the x, after two numbers. Year and month are stored, day keeps its
         // starting 0, and one number read is already enough to set time_sync.
         EXPECT_EQ(s.year, 2024);
         EXPECT_EQ(s.month, 5);
         EXPECT_EQ(s.day, 0);
         EXPECT_EQ(s.time_sync, 1);
     }},
    {"connect_no_number", "connect_", none,
     [](const EngineState& s) {
         // Without a single number the text has no effect: neither the clock flag nor the paging
         // counter moves.
         EXPECT_EQ(s.time_sync, 0);
         EXPECT_EQ(s.playfilelistcounter, 0);
     }},
    {"update_request", "system_quorvel-update", none,
     [](const EngineState& s) { EXPECT_EQ(s.get_update, 1); }},
    {"unknown_text", "hello", none, [](const EngineState& s) { EXPECT_EQ(s.playmode, 0); }},
};

// The row's name becomes part of the test's name. GoogleTest requires these to be unique and made
// of letters, digits and underscores, so a new row must follow that.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTable, ::testing::ValuesIn(kCommands),
                         [](const auto& p) { return std::string(p.param.name); });

// Every value a command can write, by name, with the shell command lines run.
std::vector<std::pair<std::string, long long>> observable(const Service& svc) {
    const EngineState& s = svc.state;
    // The order matters, since changes() pairs two observations by position. New values belong in
    // this list, ahead of the shell lines.
    std::vector<std::pair<std::string, long long>> v = {
        {"playmode", s.playmode},
        {"cuemode", s.cuemode},
        {"playfilenumber", s.playfilenumber},
        {"playfilelistcounter", s.playfilelistcounter},
        {"play_channel[0]", s.play_channel[0]},
        {"play_channel[1]", s.play_channel[1]},
        {"listen_channel[0]", s.listen_channel[0]},
        {"listen_channel[1]", s.listen_channel[1]},
        {"rec_listen", s.rec_listen},
        {"recmode", s.recmode},
        {"recfilenumber", s.recfilenumber},
        {"samples_lost", s.samples_lost},
        {"rec_channelmode", armedMask(s)},
        {"rec_seek", s.rec_seek},
        {"rec_seek_changed", s.rec_seek_changed},
        {"year", s.year},
        {"month", s.month},
        {"time_sync", s.time_sync},
        {"get_update", s.get_update},
    };
    // Shell lines come last because their number varies; anywhere else they would shift the state
    // values out of step between two observations.
    for (const auto& c : svc.world.commands()) v.emplace_back("shell " + c, 1);
    return v;
}

// The names of the values that differ between two observations.
std::vector<std::string> changes(const std::vector<std::pair<std::string, long long>>& before,
                                 const std::vector<std::pair<std::string, long long>>& after) {
    std::vector<std::string> names;
    // An entry beyond the end of before counts as changed. The state fills positions 0 to 18, so a
    // first shell line at 19 has no counterpart and is reported as "shell reboot", for instance.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i >= before.size() || before[i] != after[i]) names.push_back(after[i].first);
    return names;
}

// Texts that begin with one command word and go on with another, or that begin
// with a word which is itself the start of a longer word: each runs the one
// command it begins with, and nothing of the words that follow. The state is
// chosen so that every command would visibly act, its guard passing.
TEST(CommandOverlaps, ATextRunsOnlyTheCommandItBeginsWith) {
    // Only names are compared, not values. If the second word of "rec_seek_5rec_select" ran as
    // well, the armed inputs would be cleared and "rec_channelmode" would appear as an extra name.
    struct Case {
        const char* text;
        std::vector<std::string> changed;
    } cases[] = {
        {"play_L_plus", {"play_channel[0]"}},
        {"play_L_plus7", {"play_channel[0]"}},
        {"play_L_7", {"play_channel[0]"}},
        {"play_L_ plus", {}},
        {"play_R_plus", {"play_channel[1]"}},
        {"play_R_+9", {"play_channel[1]"}},
        {"listen_L_plus", {"listen_channel[0]"}},
        {"listen_L_-1", {"listen_channel[0]"}},
        {"listen_R_plus_3", {"listen_channel[1]"}},
        {"play_playplay_stop", {"playmode", "cuemode"}},
        {"play_stoprec_record", {"cuemode"}},  // playmode is already 0
        {"play_cueplay_play", {"playmode", "cuemode"}},
        {"play_open_3play_stop", {"playmode", "playfilenumber", "cuemode"}},
        {"play_nextplay_prev", {"playfilenumber", "playmode", "cuemode"}},
        {"rec_playrec_stop", {"recmode"}},
        {"rec_stoprec_play", {}},  // recmode is already 0
        {"rec_record_stop", {"recmode"}},
        {"rec_selection", {"rec_channelmode"}},
        {"rec_seek_5rec_select", {"rec_seek", "rec_seek_changed"}},
        {"rec_listen_4listen_L_9", {"rec_listen"}},
        {"rec_toggle_3rec_toggle_4", {"rec_channelmode"}},
        {"rec_skipnextrec_skipprev", {"recfilenumber"}},
        {"connect_2024rec_play", {"year", "playfilelistcounter", "time_sync"}},
        {"system_quorvel-updatesystem_quorvel-reboot", {"get_update"}},
        {"system_quorvel-rebootsystem_quorvel-shutdown", {"shell reboot"}},
    };
    for (const auto& c : cases) {
        Service svc;
        EngineState& s = svc.state;
        s.playlistlength = 10;
        // The middle of the list: next would give 5 and previous 3, so neither is hidden by a
        // limit. The recordings below are set up the same way.
        s.playfilenumber = 4;
        // A nonzero cuemode makes the cue handling of stop, cue, play, open, next and previous
        // show up as a change.
        s.cuemode = 4;
        s.reclistlength = 10;
        s.recfilenumber = 4;
        s.samples_lost = 3;
        s.play_channel[0] = 4;
        s.play_channel[1] = 5;
        s.rec_channelmode[0] = 1;  // a recording has an input to keep
        // Taken after the set-up, so that only what the command itself writes is counted.
        const auto before = observable(svc);
        ::testing::internal::CaptureStdout();
        dispatchCommand(svc.ctx, c.text);
        (void)::testing::internal::GetCapturedStdout();
        auto changed = changes(before, observable(svc));
        auto expected = c.changed;
        // The observation follows its own order and the cases are written in another, so both
        // sides are sorted and only the set of names counts.
        std::sort(changed.begin(), changed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(changed, expected) << c.text;
    }
}

// Where one word of the table begins another, the shorter one is a pattern
// whose number cannot begin where the longer word goes on: no text matches two
// rows, so the first row that matches is the only one.
TEST(CommandOverlaps, NoTextMatchesTwoRows) {
    namespace p = protocol;
    // Counts the nested pairs, so the test cannot pass by finding none, and a newly added nested
    // word fails the count until someone has considered it.
    int nested = 0;
    for (const p::CommandWord& shorter : p::kCommands) {
        for (const p::CommandWord& longer : p::kCommands) {
            // Skips a row compared with itself, by address, and pairs where the second word does
            // not begin with the first.
            if (&shorter == &longer || !startsWith(longer.word, shorter.word)) continue;
            ++nested;
            EXPECT_EQ(shorter.kind, p::CommandKind::kPattern) << shorter.word;
            int n = 0;
            // For play_L_ and play_L_plus the remainder is "plus", where no number can be read.
            // The shorter pattern therefore does not match the longer word, whichever row comes
            // first in the table.
            EXPECT_EQ(scanInt(longer.word + std::strlen(shorter.word), n), 0u) << longer.word;
        }
    }
    EXPECT_EQ(nested, 4);  // play_L_, play_R_, listen_L_, listen_R_ and their "plus" words
}

TEST(CommandWakesRestingThreads, EveryCommandWakesAThreadRestingWhileIdle) {
    Service svc;
    // One service is used throughout. Nothing is armed in it, so rec_record is refused, and
    // play_stop finds nothing to stop; a command must wake the thread even when it changes no
    // mode.
    for (const char* text : {"play_stop", "rec_record", "play_open_3"}) {
        SCOPED_TRACE(text);
        // Read before the thread starts. If the command is dispatched before the thread reaches
        // its wait, the value already differs from seen and the wait ends at once, so no wake-up
        // is lost.
        const std::uint32_t seen = svc.state.idle_wake.load();
        std::thread resting([&] { svc.state.idle_wake.wait(seen); });
        ::testing::internal::CaptureStdout();
        dispatchCommand(svc.ctx, text);
        ::testing::internal::GetCapturedStdout();
        // A missing wake-up shows as a test that hangs here, not as a failed check.
        resting.join();  // returns only once woken
        EXPECT_NE(svc.state.idle_wake.load(), seen);
    }
}

// Only while nothing records or plays: neither lock held, nor a recording or
// a playback asked for that its thread has not noticed yet.
TEST(SystemCommands, ShutdownAndRebootRunOnlyWhileNothingRecordsOrPlays) {
    // Each refusing row sets just one of the four values, so every guard is tried alone and cannot
    // be covered by another.
    struct Case {
        const char* text;
        int reclock, playlock, recmode, playmode;
        const char* expected;  // null: nothing runs
    } cases[] = {
        {"system_quorvel-shutdown", 0, 0, 0, 0, "shutdown now -h"},
        {"system_quorvel-shutdown", 1, 0, 0, 0, nullptr},
        {"system_quorvel-shutdown", 0, 2, 0, 0, nullptr},
        {"system_quorvel-shutdown", 0, 0, 2, 0, nullptr},
        {"system_quorvel-reboot", 0, 0, 0, 0, "reboot"},
        {"system_quorvel-reboot", 0, 1, 0, 0, nullptr},
        {"system_quorvel-reboot", 0, 0, 2, 0, nullptr},
        {"system_quorvel-reboot", 0, 0, 1, 0, nullptr},
        {"system_quorvel-reboot", 0, 0, 0, 1, nullptr},
        {"system_quorvel-reboot", 0, 0, 0, 3, nullptr},
        {"system_quorvel-reboot", 0, 0, 0, 12, "reboot"},  // a listing plays nothing
        {"system_quorvel-rebootnow", 0, 0, 0, 0, "reboot"},
    };
    for (const auto& c : cases) {
        // A new service for each case, so that the list of shell lines holds only what this text
        // ran.
        Service svc;
        svc.state.reclock = c.reclock;
        svc.state.playlock = c.playlock;
        svc.state.recmode = c.recmode;
        svc.state.playmode = c.playmode;
        dispatchCommand(svc.ctx, c.text);
        const auto commands = svc.world.commands();
        if (c.expected == nullptr) {
            EXPECT_TRUE(commands.empty()) << c.text << " " << c.recmode << " " << c.playmode;
        } else {
            // Must end the test on a mismatch, because the next line reads the first element and
            // an empty list has none.
            ASSERT_EQ(commands.size(), 1u) << c.text;
            EXPECT_EQ(commands[0], c.expected);
        }
    }
}

// rec_record and what follows it at once, as the app may send them: the
// recording holds from the command on, before its thread has seen it.
TEST(GuardsAfterRecRecord, HoldInTheSameTurn) {
    Service svc;
    ::testing::internal::CaptureStdout();
    // Arms an input first; otherwise rec_record would be refused and the guards below would have
    // nothing to hold.
    dispatchCommand(svc.ctx, "rec_toggle_4");
    dispatchCommand(svc.ctx, "rec_record");
    for (const char* text : {"rec_select", "rec_toggle_4", "rec_play", "system_quorvel-reboot",
                             "system_quorvel-shutdown", "rec_record"})
        dispatchCommand(svc.ctx, text);
    ::testing::internal::GetCapturedStdout();
    // Had rec_play got through, this would read 1.
    EXPECT_EQ(svc.state.recmode, 2);
    EXPECT_EQ(armedMask(svc.state), 1u << 4);
    EXPECT_TRUE(svc.world.commands().empty());
    // Sets recmode back to 0. The test never sets reclock, so nothing else stands in the way and
    // the reboot that was just refused is allowed at once.
    dispatchCommand(svc.ctx, "rec_stop");
    dispatchCommand(svc.ctx, "system_quorvel-reboot");
    // Exactly one entry: the earlier reboot and shutdown were dropped, not kept back to run after
    // the stop.
    EXPECT_EQ(svc.world.commands(), std::vector<std::string>{"reboot"});
}

}  // namespace
}  // namespace quorvel
