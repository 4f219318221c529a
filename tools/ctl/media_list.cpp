#include "media_list.h"

namespace quorvel::ctl {

void MediaList::update(const protocol::Status& s) {
    if (s.list_counter == protocol::kListRestart) {
        // The paging starts over: the list may have been read anew.
        entries_.clear();
        length_ = -1;
        previous_ = -2;
        return;
    }
    if (!s.has_entry) {
        if (previous_ >= 0) {
            // The reply after the last entry carries none.
            length_ = previous_ + 1;
            entries_.erase(entries_.lower_bound(length_), entries_.end());
        } else if (previous_ == -1 && entries_.empty()) {
            // Two replies in a row without an entry: the list is empty.
            length_ = 0;
        }
        previous_ = -1;
        return;
    }
    if (length_ >= 0 && s.entry.index >= length_) length_ = -1;  // longer than it was
    entries_[s.entry.index] = s.entry;
    previous_ = s.entry.index;
}

bool MediaList::complete() const {
    if (length_ < 0) return false;
    for (int i = 0; i < length_; ++i)
        if (entries_.find(i) == entries_.end()) return false;
    return true;
}

}  // namespace quorvel::ctl
