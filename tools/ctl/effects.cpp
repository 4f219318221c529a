/*
 * Decides whether the service ignored a command by comparing the status taken before it with the
 * one taken after, and words the reason for the user. The rules are tried from top to bottom and
 * the first that matches gives the answer, so their order matters. An empty result means only that
 * no rule matched, not that the command is proven to have worked. Nothing is sent or stored here.
 */
#include "effects.h"

#include <cstring>

#include "common/strings.h"

namespace quorvel::ctl {

namespace p = protocol;

namespace {

// The number after a pattern command's literal, as the service reads it.
bool numberAfter(const std::string& text, const char* literal, int& n) {
    // Callers test is() first, so text is known to be this pattern before the literal's length is
    // skipped.
    return scanInt(text.c_str() + std::strlen(literal), n) > 0;
}

// A null c, from a text that matches no command, fails every rule, so a forced unknown command is
// never reported as ignored.
bool is(const p::CommandWord* c, const char* word) {
    return c != nullptr && std::strcmp(c->word, word) == 0;
}

const char* const kRecording = "a recording is running (rec_stop ends it)";

// Why the output lock or the recorder refuse a player command now.
std::string outputsBusy(const p::Status& s) {
    // An empty result means that s shows nothing holding the outputs.
    if (s.recmode == p::kRecRecording) return kRecording;
    if (s.recmode == p::kRecPlaying) return "a recording is playing back (rec_stop ends it)";
    if (s.playmode != p::kPlayIdle) return "the file player holds the outputs (play_stop ends it)";
    return "";
}

}  // namespace

std::optional<std::string> ignoredBecause(const std::string& text, const p::Status& before,
                                          const p::Status& after) {
    const p::CommandWord* c = p::findCommand(text.c_str());
    int n = 0;
    if (is(c, p::kRecToggle) && numberAfter(text, p::kRecToggle, n)) {
        // The range is checked before the armed inputs are compared: 31 names input 32 and passes,
        // while 32 is refused here.
        if (n < 0 || n >= kMaxChannels)
            return "there is no input " + std::to_string(n) +
                   ": rec_toggle_ takes 0 to 31 (inputs 1 to 32)";
        if (after.armed != before.armed) return std::nullopt;
        // Both statuses are looked at because a recording may start or end between them.
        if (before.recmode == p::kRecRecording || after.recmode == p::kRecRecording)
            return std::string("inputs cannot be armed or disarmed while ") + kRecording;
        // The statuses cannot tell these two causes apart, so both are named. For n = 5 the text
        // says fewer than 6 inputs.
        return "the recorder is still closing the last recording, or the interface has fewer "
               "than " +
               std::to_string(n + 1) + " inputs";
    }
    if (is(c, p::kRecSelect) && after.armed == before.armed &&
        (before.recmode == p::kRecRecording || after.recmode == p::kRecRecording))
        return std::string("inputs cannot be armed or disarmed while ") + kRecording;
    // Only before counts here, since after shows a recording when the command succeeds too.
    if (is(c, p::kRecRecord) && before.recmode == p::kRecRecording)
        return "a recording is already running";
    if (is(c, p::kRecRecord) && after.recmode != p::kRecRecording)
        return "the recorder is still closing the last recording; try again in a moment";
    if (is(c, p::kRecPlay) && after.recmode != p::kRecPlaying) {
        // The reason comes from before, the state the command met. If that shows the outputs free,
        // only the general wording is left.
        const std::string busy = outputsBusy(before);
        return busy.empty() ? "the recorder or the file player still holds the outputs; try "
                              "again in a moment"
                            : busy;
    }
    if ((is(c, p::kRecSkipPrev) || is(c, p::kRecSkipNext)) &&
        after.recfilenumber == before.recfilenumber) {
        // Tested ahead of the end-of-list reasons, because a running recording also leaves the
        // file number unchanged.
        if (before.recmode == p::kRecRecording)
            return std::string("another recording cannot be selected while ") + kRecording;
        return is(c, p::kRecSkipPrev) ? "the first recording is already selected"
                                      : "the last recording is already selected";
    }
    if ((is(c, p::kPlayCue) || is(c, p::kPlayPlay)) && before.recmode == p::kRecPlaying &&
        after.playmode == before.playmode)
        return "a recording is playing back and holds the outputs (rec_stop ends it)";
    if ((is(c, p::kListenLeftPlus) || is(c, p::kListenRightPlus)) && before.rec_listen >= 0 &&
        after.listen_left == before.listen_left && after.listen_right == before.listen_right)
        return "one input is monitored on both sides (rec_listen_-1 turns that off)";
    // -1 passes as the value for off, so -2 is the first number refused.
    if (is(c, p::kRecListen) && numberAfter(text, p::kRecListen, n) && n < -1)
        return "rec_listen_ takes an input from 0 to 31, or -1 for off";
    if (is(c, p::kSystemShutdown) || is(c, p::kSystemReboot)) {
        const std::string busy = outputsBusy(before);
        if (!busy.empty()) return busy;
    }
    return std::nullopt;
}

}  // namespace quorvel::ctl
