#pragma once

// The page's actions and the command words they become. The page speaks in
// its own short texts ("arm 3", "monitor-pair 7 8", "clock 2024 5 6 7 8 9"),
// with inputs and outputs counted from 1; each becomes the service's command
// words, and nothing else reaches the service: every text sent has passed
// protocol::findCommand as the word it was made from.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace quorvel::web {

// The longest action text a page may send.
constexpr std::size_t kMaxActionBytes = 64;

struct PageAction {
    enum class Kind {
        kCommands,  // send commands, in order (possibly none: already so)
        kListen,    // the page's own monitor: listen on or off
        kPlayTake,  // select the take named take in the service's list, then play it
        kRefused,   // not an action, or out of range: why says which
    };
    Kind kind = Kind::kRefused;
    std::vector<std::string> commands;
    bool listen = false;
    std::string take;
    std::string why;
};

// What the page's text asks for, given the latest status (null before the
// first) and the number of media list entries known (-1 unknown).
PageAction mapPageAction(std::string_view text, const protocol::Status* latest, int media_entries);

}  // namespace quorvel::web
