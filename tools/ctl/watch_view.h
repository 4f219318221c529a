#pragma once

#include <string>

#include "common/protocol.h"
#include "media_list.h"

namespace quorvel::ctl {

struct WatchInfo {
    std::string service;  // "host:port"
    int width = 80;
    int height = 40;
    // Seconds since the last reply, when it is overdue; 0 while replies arrive.
    int silent_seconds = 0;
};

// Rows of each meter bank; each row holds eight steps.
constexpr int kMeterRows = 6;

// The live view of one status as text lines (UTF-8 block characters, no
// terminal control sequences), at most info.height lines of info.width columns.
std::string renderWatch(const protocol::Status& s, const MediaList& list, const WatchInfo& info);

// The same status as one plain line, for output that is not a terminal.
std::string renderPlainLine(const protocol::Status& s);

}  // namespace quorvel::ctl
