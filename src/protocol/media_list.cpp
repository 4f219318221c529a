#include "protocol/media_list.h"

namespace quorvel::protocol {

void MediaList::update(const Status& s, bool continuous) {
    const int step = s.list_restart ? kRestart : s.has_entry ? s.entry.index : kNone;
    if (!continuous) previous_ = kNoStep;
    // A new pass: the paging wrapped or started over, seen directly or not.
    if (last_seen_ != kNoStep && step < 0 && last_seen_ >= 0) ++passes_;
    if (last_seen_ >= 0 && step >= 0 && step < last_seen_) ++passes_;
    last_seen_ = step;

    if (step == kRestart) {
        // The paging starts over: the list may have been read anew.
        entries_.clear();
        length_ = -1;
        passes_ = 0;
    } else if (step == kNone) {
        if (previous_ >= 0) {
            // The reply right after the last entry carries none.
            length_ = previous_ + 1;
            entries_.erase(entries_.lower_bound(length_), entries_.end());
        } else if (previous_ == kNone) {
            // Two consecutive replies without an entry: the list is empty.
            length_ = 0;
            entries_.clear();
        }
    } else {
        if (length_ >= 0 && step >= length_) length_ = -1;  // longer than it was
        entries_[step] = s.entry;
    }
    previous_ = step;
}

bool MediaList::complete() const {
    if (length_ < 0) return false;
    for (int i = 0; i < length_; ++i)
        if (entries_.find(i) == entries_.end()) return false;
    return true;
}

}  // namespace quorvel::protocol
