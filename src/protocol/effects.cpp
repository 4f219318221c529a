/*
 * Explains why a command had no visible effect by comparing the status before it with one after
 * it. The text is matched to its command word, the word's rule is asked for a reason in both
 * states, and then the status field that the command should have changed decides whether there is
 * anything to explain. An empty result means that it worked, or that nothing here accounts for it.
 */
#include "protocol/effects.h"

#include <cstring>

#include "protocol/rules.h"
#include "protocol/strings.h"

namespace quorvel::protocol {

namespace {

// The number after a pattern command's literal, as the service reads it.
bool numberAfter(const std::string& text, const char* literal, int& n) {
    // The text must begin with literal, since its length is skipped unchecked; callers test is()
    // with the same word first.
    return scanInt(text.c_str() + std::strlen(literal), n) > 0;
}

bool is(const CommandWord* c, const char* word) {
    return std::strcmp(c->word, word) == 0;
}

// An empty reason means the rule did not stand in the way, so there is no explanation to give.
std::optional<std::string> given(const std::string& why) {
    if (why.empty()) return std::nullopt;
    return why;
}

}  // namespace

std::optional<std::string> ignoredBecause(const std::string& text, const Status& before,
                                          const Status& after) {
    const CommandWord* c = findCommand(text.c_str());
    if (c == nullptr) return std::nullopt;
    const Modes was = modesOf(before);
    const Modes now = modesOf(after);
    // The rule's reason in the state before, else in the state after (a
    // command that came just as that state began).
    const std::string why = ruleReason(c->rule, was);
    // Kept apart from why, because some commands themselves bring about the state after, which
    // must not then count as the obstacle.
    const std::string why_now = why.empty() ? ruleReason(c->rule, now) : why;
    int n = 0;
    if (is(c, kRecToggle) && numberAfter(text, kRecToggle, n)) {
        // Checked before the armed masks are compared, so a number out of range is named as such
        // whatever else changed.
        if (n < 0 || n >= kMaxChannels)
            return "there is no input " + std::to_string(n) +
                   ": rec_toggle_ takes 0 to 31 (inputs 1 to 32)";
        if (after.armed != before.armed) return std::nullopt;
        if (!why_now.empty()) return "inputs cannot be armed or disarmed while " + why_now;
        return "the recorder is still closing the last recording, or the interface has fewer "
               "than " +
               std::to_string(n + 1) + " inputs";
    }
    // Unlike a toggle, a selection equal to the present one changes nothing even when obeyed, so
    // an unchanged mask needs a rule's reason too.
    if (is(c, kRecSelect) && after.armed == before.armed && !why_now.empty())
        return "inputs cannot be armed or disarmed while " + why_now;
    // Only the reason from before counts: the state after may be the very recording this command
    // started.
    if (is(c, kRecRecord)) {
        if (!why.empty()) return why;
        if (after.recmode != kRecRecording)
            return "the recorder is still closing the last recording; try again in a moment";
    }
    if (is(c, kRecPlay) && after.recmode != kRecPlaying)
        return why.empty()
                   ? "the recorder or the file player still holds the outputs; try again in a "
                     "moment"
                   : why;
    if ((is(c, kRecSkipPrev) || is(c, kRecSkipNext)) &&
        after.recfilenumber == before.recfilenumber) {
        // With no rule in the way, an unchanged number is taken to mean that the selection already
        // stood at that end of the list.
        if (!why.empty()) return "another recording cannot be selected while " + why;
        return is(c, kRecSkipPrev) ? "the first recording is already selected"
                                   : "the last recording is already selected";
    }
    if ((is(c, kPlayCue) || is(c, kPlayPlay)) && after.playmode == before.playmode)
        return given(why);
    // Either side changing counts as an effect, so both must be unchanged.
    if ((is(c, kListenLeftPlus) || is(c, kListenRightPlus)) &&
        after.listen_left == before.listen_left && after.listen_right == before.listen_right)
        return given(why);
    if (is(c, kRecListen) && numberAfter(text, kRecListen, n) && n < -1)
        return "rec_listen_ takes an input from 0 to 31, or -1 for off";
    // No status field is compared for these two, so the rule in the state before is all there is
    // to go by.
    if (is(c, kSystemShutdown) || is(c, kSystemReboot)) return given(why);
    return std::nullopt;
}

}  // namespace quorvel::protocol
