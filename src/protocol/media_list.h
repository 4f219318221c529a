#pragma once

#include <map>

#include "protocol/protocol.h"

namespace quorvel::protocol {

// The media list as the status replies deliver it, one paging step per reply.
//
// Each reply moves the service's paging on, whoever receives it. A client that
// does not receive every reply (another client spoke on the control port, or a
// reply was lost) sees gaps, and a gap just before the reply without an entry
// looks like the end of a shorter list. So the end is taken only from two
// replies known to be consecutive: the last entry, then the reply without one.
class MediaList {
  public:
    // Takes the paging step of one reply. continuous: this reply is known to
    // follow the previous one directly, with no paging step between them.
    void update(const Status& s, bool continuous);

    const std::map<int, MediaEntry>& entries() const { return entries_; }
    // The number of entries, -1 until the end has been seen.
    int length() const { return length_; }
    // The end has been seen and every entry before it has arrived.
    bool complete() const;
    // How many times the paging has been seen to start a new pass since it
    // last started over.
    int passes() const { return passes_; }

  private:
    static constexpr int kNoStep = -3;  // the previous step is not known
    static constexpr int kRestart = -2;
    static constexpr int kNone = -1;

    std::map<int, MediaEntry> entries_;
    int length_ = -1;
    int previous_ = kNoStep;
    int last_seen_ = kNoStep;  // the last step seen, consecutive or not
    int passes_ = 0;
};

}  // namespace quorvel::protocol
