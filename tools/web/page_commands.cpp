/*
 * Turns one short action text from a page into a PageAction: command texts to send, a listen
 * switch, a take to play, or a refusal with its reason. mapPageAction splits the text, finds the
 * table row for its first word and lets the row's argument kind choose the branch; cue, monitor
 * and clock build their own command sequences. Nothing is sent or kept here, and the caller's
 * status is only read. A refusal is a fresh PageAction, so commands gathered before it are dropped
 * with the old one.
 */
#include "page_commands.h"

#include <cstdio>
#include <cstring>

#include "page_actions.h"
#include "takes.h"

namespace quorvel::web {

namespace p = protocol;

namespace {

// The words are views into text, which must outlive them. Two spaces in a row give an empty word,
// so "arm  3" is three words and fails the callers' count checks, while one trailing space adds
// none.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = text.find(' ', i);
        const std::size_t end = j == std::string_view::npos ? text.size() : j;
        out.push_back(text.substr(i, end - i));
        // Without a further space, end is text.size(), so i lands one past it and the loop stops.
        i = end + 1;
    }
    return out;
}

// A whole decimal number of at most 7 digits in [lo, hi].
bool number(std::string_view w, long lo, long hi, long& out) {
    // Seven digits keep v at 9999999 or less, so it cannot overflow a 32-bit long. Leading zeros
    // count towards the seven.
    if (w.empty() || w.size() > 7) return false;
    long v = 0;
    for (char c : w) {
        // Signs fail here too, so "-1" is refused whatever lo is.
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    // Written only on success: after a failure the caller's variable still holds its old value.
    out = v;
    return true;
}

PageAction refused(std::string why) {
    PageAction a;
    a.kind = PageAction::Kind::kRefused;
    a.why = std::move(why);
    return a;
}

// Appends word + argument, after checking that the service reads the text
// as that very command.
bool add(PageAction& a, const char* word, const std::string& argument = "") {
    std::string text = word + argument;
    const p::CommandWord* c = p::findCommand(text.c_str());
    if (c == nullptr || std::strcmp(c->word, word) != 0) return false;
    a.commands.push_back(std::move(text));
    return true;
}

// An empty command list is still a success: the service is already as the page wants it.
PageAction commands() {
    PageAction a;
    a.kind = PageAction::Kind::kCommands;
    return a;
}

std::string channelRange() {
    return "an input or output from 1 to " + std::to_string(p::kMaxChannels);
}

// The monitor: one input on both sides, or the pair. rec_listen_N toggles
// (sent for the input already monitored alone it turns that off), and
// rec_listen_-1 always turns it off.
PageAction monitor(const std::vector<std::string_view>& w, const p::Status& s) {
    PageAction a = commands();
    long left = 0, right = 0;
    if (w[0] == "monitor-mono") {
        if (w.size() != 2 || !number(w[1], 1, p::kMaxChannels, left))
            return refused("monitor-mono takes " + channelRange());
        // The page counts from 1 and the service from 0: "monitor-mono 3" is compared with a
        // rec_listen of 2, and sends 2 only when they differ.
        if (s.rec_listen != left - 1 && !add(a, p::kRecListen, std::to_string(left - 1)))
            return refused("internal: no command for monitor-mono");
        return a;
    }
    if (w.size() != 3 || !number(w[1], 1, p::kMaxChannels, left) ||
        !number(w[2], 1, p::kMaxChannels, right))
        return refused("monitor-pair takes two inputs from 1 to " +
                       std::to_string(p::kMaxChannels));
    bool ok = true;
    // Monitoring one input alone is ended before the sides are set. With rec_listen 4, listen_left
    // 6 and listen_right 0, "monitor-pair 7 8" sends -1 to end it, nothing for the left (7 - 1 is
    // already 6), then 7 for the right.
    if (s.rec_listen >= 0) ok = add(a, p::kRecListen, "-1");
    if (ok && s.listen_left != left - 1) ok = add(a, p::kListenLeft, std::to_string(left - 1));
    if (ok && s.listen_right != right - 1) ok = add(a, p::kListenRight, std::to_string(right - 1));
    // Once one add fails, ok stays false and the remaining steps are skipped, so half a sequence
    // is never returned.
    return ok ? a : refused("internal: no command for monitor-pair");
}

// Cue: the file player's chosen entry, or entry n of the list ("media-cue n").
// play_cue first, so that the entry opened next is held at its first sound,
// never heard from its start; then play_open_N for another entry than the
// player's, as Open chooses it.
PageAction cue(const std::vector<std::string_view>& w, const p::Status* latest, int media_entries) {
    PageAction a = commands();
    long n = 0;
    if (w.size() > 2 || (w.size() == 2 && !number(w[1], 0, p::kPlayListEntries - 1, n)))
        return refused("media-cue takes a media list entry from 0 to " +
                       std::to_string(p::kPlayListEntries - 1));
    // A negative media_entries means the length is unknown, and the entry is then let through.
    // With 5 entries known, 4 passes and 5 is refused.
    if (w.size() == 2 && media_entries >= 0 && n >= media_entries)
        return refused("media-cue: the list has no entry " + std::to_string(n));
    if (!add(a, p::kPlayCue)) return refused("internal: no command for media-cue");
    // Before the first status the player's entry is unknown, so a named entry is always opened.
    // Without an argument n is still 0, but the word count keeps it from being used.
    const bool other = w.size() == 2 && (latest == nullptr || latest->playfilenumber != n);
    if (other && !add(a, p::kPlayOpen, std::to_string(n)))
        return refused("internal: no command for media-cue");
    return a;
}

// The board's clock from the browser's: year month day hour minute second.
PageAction clock(const std::vector<std::string_view>& w) {
    // Lowest and highest value of each field, both allowed, in the order of the arguments. Each
    // field is checked on its own.
    static constexpr long kLimits[6][2] = {{1970, 9999}, {1, 12}, {1, 31},
                                           {0, 23},      {0, 59}, {0, 59}};
    long v[6] = {};
    if (w.size() != 7) return refused("clock takes year month day hour minute second");
    for (int i = 0; i < 6; ++i)
        if (!number(w[i + 1], kLimits[i][0], kLimits[i][1], v[i]))
            return refused("clock: a date and time field is out of range");
    char text[64];
    // The limits above fix the length at 19 characters, well inside the buffer: "clock 2024 5 6 7
    // 8 9" gives 2024-05-06_07:08:09.
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld_%02ld:%02ld:%02ld", v[0], v[1], v[2], v[3],
                  v[4], v[5]);
    PageAction a = commands();
    if (!add(a, p::kConnect[0], text)) return refused("internal: no command for clock");
    return a;
}

}  // namespace

PageAction mapPageAction(std::string_view text, const p::Status* latest, int media_entries) {
    // Refusing an empty text first makes w[0] below valid, since any other text yields at least
    // one word.
    if (text.empty() || text.size() > kMaxActionBytes) return refused("not an action");
    const std::vector<std::string_view> w = words(text);
    const ActionRow* row = findAction(w[0]);
    if (row == nullptr) return refused("not an action");
    const std::string name = row->name;
    long n = 0;
    switch (row->args) {
        case ActionArgs::kNone: {
            if (w.size() != 1) return refused(name + " takes no argument");
            PageAction a = commands();
            if (!add(a, row->word)) return refused("internal: no command for " + name);
            return a;
        }
        case ActionArgs::kChannel:
        case ActionArgs::kNumber: {
            const bool channel = row->args == ActionArgs::kChannel;
            // For a channel the row's own lo and hi are not used.
            const long lo = channel ? 1 : row->lo;
            const long hi = channel ? p::kMaxChannels : row->hi;
            if (w.size() != 2 || !number(w[1], lo, hi, n))
                return refused(name + " takes " +
                               (channel ? channelRange()
                                        : "a number from " + std::to_string(lo) + " to " +
                                              std::to_string(hi)));
            // Entries count from 0, so n equal to media_entries is already one past the end.
            if (row->word == p::kPlayOpen && media_entries >= 0 && n >= media_entries)
                return refused("media-open: the list has no entry " + std::to_string(n));
            PageAction a = commands();
            // Channel 3 is sent as 2, while a plain number goes out as the page wrote it.
            if (!add(a, row->word, std::to_string(channel ? n - 1 : n)))
                return refused("internal: no command for " + name);
            return a;
        }
        case ActionArgs::kCue:
            return cue(w, latest, media_entries);
        case ActionArgs::kMonitorMono:
        case ActionArgs::kMonitorPair:
            // Both monitor actions send only what differs from the current state, so they need a
            // status to compare with.
            if (latest == nullptr) return refused("no status from the service yet");
            return monitor(w, *latest);
        case ActionArgs::kClock:
            return clock(w);
        case ActionArgs::kTake: {
            if (w.size() != 2 || !isTakePrefix(w[1]))
                return refused("take-play takes a take's name, track_YYYY-MM-DD_HHMMSS_");
            PageAction a;
            a.kind = PageAction::Kind::kPlayTake;
            // Copied into a string, because w[1] only views the caller's text.
            a.take = std::string(w[1]);
            return a;
        }
        case ActionArgs::kListen: {
            if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return refused("not an action");
            PageAction a;
            a.kind = PageAction::Kind::kListen;
            a.listen = w[1] == "on";
            return a;
        }
    }
    return refused("not an action");
}

}  // namespace quorvel::web
