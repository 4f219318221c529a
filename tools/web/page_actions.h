#pragma once

// The page's actions: one row each, the one table a control of the page
// (tools/web/page/index.html, data-action) maps to. The companion maps the
// texts by it (page_commands.cpp), and the page's schema module (made by
// page_schema.cpp at build time) gives the page the same names and the
// command word each sends, for its tooltips.

#include <string_view>

#include "protocol/protocol.h"

namespace quorvel::web {

// What follows an action's name in its text, and how it becomes commands.
enum class ActionArgs {
    kNone,         // nothing: the row's command word
    kChannel,      // an input or output from 1 to 32, sent counted from 0
    kNumber,       // a whole number from lo to hi, sent as it is
    kCue,          // a media list entry, or none: play_cue, then play_open_N for another entry
    kMonitorMono,  // an input: heard alone on both sides
    kMonitorPair,  // two inputs: heard left and right
    kClock,        // year month day hour minute second
    kTake,         // a take's name: selected in the service's list, then played
    kListen,       // on or off: the page's own monitor (no command word)
};

// Whether the page has a control that sends the action. The recordings'
// steps have none since the page lists every take (take-play), and are taken
// from any page or script that sends them.
enum class Control { kOnPage, kNone };

struct ActionRow {
    const char* name;
    const char* word;  // the command word it sends (first), null for none
    ActionArgs args;
    long lo = 0, hi = 0;  // kNumber's range
    Control control = Control::kOnPage;
};

// Seconds a seek may name: beyond any take.
inline constexpr long kMaxSeekSeconds = 1000000;

inline constexpr ActionRow kPageActions[] = {
    {"record", protocol::kRecRecord, ActionArgs::kNone},
    {"rec-stop", protocol::kRecStop, ActionArgs::kNone},
    {"rec-play", protocol::kRecPlay, ActionArgs::kNone, 0, 0, Control::kNone},
    {"rec-prev", protocol::kRecSkipPrev, ActionArgs::kNone, 0, 0, Control::kNone},
    {"rec-next", protocol::kRecSkipNext, ActionArgs::kNone, 0, 0, Control::kNone},
    {"arm-all", protocol::kRecSelect, ActionArgs::kNone},
    {"lost-reset", protocol::kRecResetSamplesLost, ActionArgs::kNone},
    {"media-up", protocol::kPlayListup, ActionArgs::kNone},
    {"media-refresh", protocol::kPlayGetlist, ActionArgs::kNone},
    {"media-play", protocol::kPlayPlay, ActionArgs::kNone},
    {"media-stop", protocol::kPlayStop, ActionArgs::kNone},
    {"media-prev", protocol::kPlayPrev, ActionArgs::kNone},
    {"media-next", protocol::kPlayNext, ActionArgs::kNone},
    {"update", protocol::kSystemUpdate, ActionArgs::kNone},
    {"shutdown", protocol::kSystemShutdown, ActionArgs::kNone},
    {"reboot", protocol::kSystemReboot, ActionArgs::kNone},
    {"arm", protocol::kRecToggle, ActionArgs::kChannel},
    {"out-left", protocol::kPlayLeft, ActionArgs::kChannel},
    {"out-right", protocol::kPlayRight, ActionArgs::kChannel},
    {"seek", protocol::kRecSeek, ActionArgs::kNumber, 0, kMaxSeekSeconds},
    {"media-open", protocol::kPlayOpen, ActionArgs::kNumber, 0, protocol::kPlayListEntries - 1},
    {"media-cue", protocol::kPlayCue, ActionArgs::kCue},
    {"monitor-mono", protocol::kRecListen, ActionArgs::kMonitorMono},
    {"monitor-pair", protocol::kListenLeft, ActionArgs::kMonitorPair},
    {"clock", protocol::kConnect[0], ActionArgs::kClock},
    {"take-play", protocol::kRecPlay, ActionArgs::kTake},
    {"listen", nullptr, ActionArgs::kListen},
};

// The row of the action named name, or null.
constexpr const ActionRow* findAction(std::string_view name) {
    for (const ActionRow& a : kPageActions)
        if (name == a.name) return &a;
    return nullptr;
}

}  // namespace quorvel::web
