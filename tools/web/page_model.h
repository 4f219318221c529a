#pragma once

// What the page is told: the service's status replies turned into the page's
// messages (JSON texts), and the media list assembled from the paging of
// those replies. The page shows inputs and outputs counted from 1, as the
// track files name them (_01 to _32); everything else is the service's own
// value in plain units (seconds, MiB).

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/media_list.h"
#include "protocol/protocol.h"

namespace quorvel::web {

// A position in frames as seconds at rate. A position wrapped to nearly 2^32,
// as a service before 1.6 reported a player's start, is 0.
double positionSeconds(std::uint32_t frames, std::uint32_t rate);

// {"t":"status",...}: one status reply for the page. at_ms is when it
// arrived (milliseconds since the epoch), for the page's latency figure.
std::string statusMessage(const protocol::Status& s, double at_ms);

// {"t":"hello",...}: what a page is told first: the version, the longest
// action it may send, and every command word with what it does (the table
// quorvel-ctl's help and manual page are made from), for its tooltips.
std::string helloMessage(std::size_t max_action_bytes);

// {"t":"list",...}: the media list as far as the paging has delivered it,
// with lengths in seconds at rate.
std::string listMessage(const protocol::MediaList& list, std::uint32_t rate);

// {"t":"refused","action":...,"why":...}: an action the companion turned away.
std::string refusedMessage(std::string_view action, std::string_view why);
// {"t":"ignored","command":...,"why":...}: a command the service ignored, and
// why (protocol::ignoredBecause).
std::string ignoredMessage(std::string_view command, std::string_view why);
// {"t":"link","answering":...}: whether the service answers.
std::string linkMessage(bool answering);
// {"t":"listen","on":...}: the page's own monitor, as it asked.
std::string listenMessage(bool on);

// The latest status and the media list, as the replies deliver them.
class PageModel {
  public:
    // Takes one status reply; true when the media list changed with it.
    // continuous: it is known to follow the previous reply with none between
    // (the media list takes its end only from two such replies).
    bool take(const protocol::Status& s, bool continuous);

    bool hasStatus() const { return has_status_; }
    const protocol::Status& status() const { return status_; }
    const protocol::MediaList& media() const { return media_; }
    std::string listMessage() const;

  private:
    protocol::Status status_;
    bool has_status_ = false;
    protocol::MediaList media_;
};

}  // namespace quorvel::web
