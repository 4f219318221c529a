/*
 * Checks ignoredBecause, which compares the status before and after a command and may return a
 * reason why the command was ignored. Small functions each set at most one Status field, and a
 * table pairs them with a command text and the expected reason. One loop builds both statuses for
 * each row, makes the call and compares the result.
 */
#include "protocol/effects.h"

#include <gtest/gtest.h>

namespace quorvel::protocol {
namespace {

using Change = void (*)(Status&);

// As the after step, this leaves both statuses equal, so the command appears to have done nothing.
void none(Status&) {}
void recording(Status& s) {
    s.recmode = kRecRecording;
}
void playingBack(Status& s) {
    s.recmode = kRecPlaying;
}
void filePlaying(Status& s) {
    s.playmode = kPlayPlaying;
}
void armed3(Status& s) {
    // Bit 3 stands for input 3, so the mask becomes 8 and rec_toggle_3 counts as having taken
    // effect.
    s.armed = 1u << 3;
}
void monoOn(Status& s) {
    s.rec_listen = 4;
}
void pairMoved(Status& s) {
    // Must differ from the default listen_left, or the row using it would show no change.
    s.listen_left = 8;
}

// The status before and the one that shows the command's effect decide; a
// command the status shows no effect of, and a rule explains, is ignored.
TEST(IgnoredCommands, TheRuleThatExplainsIt) {
    struct Case {
        const char* text;
        Change before;    // applied to an idle service
        Change after;     // applied to a copy of before
        // A fragment is enough, since it is searched for inside the returned text.
        const char* why;  // null: not ignored
    } cases[] = {
        {"rec_toggle_3", none, armed3, nullptr},
        {"rec_toggle_3", recording, none, "while a recording is running"},
        {"rec_toggle_40", none, none, "there is no input 40: rec_toggle_ takes 0 to 31"},
        {"rec_toggle_-1", none, none, "there is no input -1"},
        {"rec_toggle_3", none, none, "or the interface has fewer than 4 inputs"},
        {"rec_select", recording, none, "while a recording is running"},
        {"rec_record", none, recording, nullptr},
        {"rec_record", recording, none, "a recording is already running"},
        {"rec_record", none, none, "still closing the last recording"},
        {"rec_play", none, playingBack, nullptr},
        {"rec_play", recording, none, "a recording is running"},
        {"rec_play", filePlaying, none, "the file player holds the outputs (play_stop ends it)"},
        {"rec_play", none, none, "try again in a moment"},
        {"rec_skipnext", recording, none, "cannot be selected while a recording is running"},
        {"rec_skipnext", none, none, "the last recording is already selected"},
        {"rec_skipprev", none, none, "the first recording is already selected"},
        {"play_play", playingBack, none, "a recording is playing back"},
        {"play_play", none, filePlaying, nullptr},
        {"play_cue", none, none, nullptr},  // no rule explains it
        {"listen_L_plus", monoOn, none, "one input is monitored on both sides"},
        {"listen_L_plus", none, pairMoved, nullptr},
        {"rec_listen_-5", none, none, "rec_listen_ takes an input from 0 to 31, or -1"},
        {"system_quorvel-shutdown", recording, none, "a recording is running"},
        {"system_quorvel-reboot", filePlaying, none, "the file player holds the outputs"},
        {"system_quorvel-reboot", none, none, nullptr},
        {"connect_2024-1-31_12:34:56", recording, none, nullptr},  // no effect in the status
    };
    for (const auto& c : cases) {
        Status before;
        c.before(before);
        // Copying carries the starting state over: with recording then none, both statuses say
        // recording.
        Status after = before;
        c.after(after);
        const auto why = ignoredBecause(c.text, before, after);
        if (c.why == nullptr) {
            EXPECT_FALSE(why.has_value()) << c.text << ": " << why.value_or("");
        } else {
            // ASSERT, not EXPECT, because the next line dereferences why; a failure here ends the
            // test and skips the remaining rows.
            ASSERT_TRUE(why.has_value()) << c.text;
            EXPECT_NE(why->find(c.why), std::string::npos) << c.text << ": " << *why;
        }
    }
}

}  // namespace
}  // namespace quorvel::protocol
