#pragma once

#include <map>

#include "common/protocol.h"

namespace quorvel::ctl {

// The media list as the status replies deliver it, one entry per reply. Each
// reply moves the service's paging on, whoever receives it, so entries can be
// missed when another client is polling too; they arrive on a later cycle.
class MediaList {
  public:
    // Takes the paging step of one reply.
    void update(const protocol::Status& s);

    const std::map<int, protocol::MediaEntry>& entries() const { return entries_; }
    // The number of entries, -1 until a reply without an entry has followed the last one.
    int length() const { return length_; }
    // Every entry of a known length has arrived.
    bool complete() const;

  private:
    std::map<int, protocol::MediaEntry> entries_;
    int length_ = -1;
    int previous_ =
        -3;  // index of the previous reply's entry; -1 none, -2 restart, -3 no reply yet
};

}  // namespace quorvel::ctl
