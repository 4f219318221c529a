#include "common/take_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

namespace quorvel {

bool TakeQueue::allocate(int slots, int hot_slots) {
    if (slots < 1 || slots > kTakeQueueMaxSlots) return false;
    if (!pool_.allocate(static_cast<std::size_t>(slots) * kPackedSlotBytes)) return false;
    slots_ = slots;
    hot_slots_ = hot_slots < 0 ? 0 : (hot_slots > slots ? slots : hot_slots);
    for (auto& w : free_) w = 0;
    for (int s = 0; s < slots; ++s) free_[s / 64] |= std::uint64_t{1} << (s % 64);
    return true;
}

int TakeQueue::acquire() {
    // Slots the recorder has written come back first.
    const std::uint32_t head = returned_head_.load(std::memory_order_acquire);
    std::uint32_t tail = returned_tail_.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const int s = returned_[tail % kSlotRing];
        free_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    returned_tail_.store(tail, std::memory_order_release);

    if (trim_wanted_.load(std::memory_order_acquire)) {
        // Every free slot beyond the hot ones goes to the recorder, which hands
        // its pages back and returns it.
        std::uint32_t th = trim_head_.load(std::memory_order_relaxed);
        for (int s = hot_slots_; s < slots_; ++s) {
            const std::uint64_t bit = std::uint64_t{1} << (s % 64);
            if ((free_[s / 64] & bit) == 0) continue;
            free_[s / 64] &= ~bit;
            to_trim_[th % kSlotRing] = static_cast<std::int16_t>(s);
            ++th;
        }
        trim_head_.store(th, std::memory_order_release);
        trim_wanted_.store(false, std::memory_order_release);
    }

    for (int w = 0; w * 64 < slots_; ++w) {
        if (free_[w] == 0) continue;
        const int bit = std::countr_zero(free_[w]);
        free_[w] &= ~(std::uint64_t{1} << bit);
        return w * 64 + bit;
    }
    return -1;
}

void TakeQueue::push(const TakeEntry& e) {
    const std::uint32_t head = entry_head_.load(std::memory_order_relaxed);
    entries_[head % kEntryRing] = e;
    entry_head_.store(head + 1, std::memory_order_release);
}

bool TakeQueue::pop(TakeEntry& e) {
    const std::uint32_t tail = entry_tail_.load(std::memory_order_relaxed);
    if (tail == entry_head_.load(std::memory_order_acquire)) return false;
    e = entries_[tail % kEntryRing];
    entry_tail_.store(tail + 1, std::memory_order_release);
    return true;
}

int TakeQueue::backlog() const {
    return static_cast<int>(entry_head_.load(std::memory_order_acquire) -
                            entry_tail_.load(std::memory_order_acquire));
}

void TakeQueue::releasePages(int s) {
    pool_.release(static_cast<std::size_t>(s) * kPackedSlotBytes, kPackedSlotBytes);
}

void TakeQueue::giveBack(int s) {
    if (s < 0 || s >= slots_) return;
    if (!isHot(s)) {
        if (backlog() < hot_slots_ / 2) {
            releasePages(s);
            resident_[s] = false;
        } else {
            resident_[s] = true;
            some_resident_ = true;
        }
    }
    const std::uint32_t head = returned_head_.load(std::memory_order_relaxed);
    returned_[head % kSlotRing] = static_cast<std::int16_t>(s);
    returned_head_.store(head + 1, std::memory_order_release);
}

void TakeQueue::trim() {
    // The slots the producer handed over since the last call.
    const std::uint32_t head = trim_head_.load(std::memory_order_acquire);
    std::uint32_t tail = trim_tail_.load(std::memory_order_relaxed);
    bool any = false;
    for (; tail != head; ++tail) {
        const int s = to_trim_[tail % kSlotRing];
        if (resident_[s]) releasePages(s);
        resident_[s] = false;
        const std::uint32_t rh = returned_head_.load(std::memory_order_relaxed);
        returned_[rh % kSlotRing] = static_cast<std::int16_t>(s);
        returned_head_.store(rh + 1, std::memory_order_release);
        any = true;
    }
    trim_tail_.store(tail, std::memory_order_release);
    if (any) {
        some_resident_ = false;
        for (int s = hot_slots_; s < slots_; ++s) some_resident_ = some_resident_ || resident_[s];
    }
    // Caught up with slots beyond the hot ones still holding pages: ask for them.
    if (some_resident_ && backlog() < hot_slots_ / 2 &&
        !trim_wanted_.load(std::memory_order_acquire) && tail == head)
        trim_wanted_.store(true, std::memory_order_release);
}

std::size_t TakeQueue::residentBytes() const {
    if (!pool_) return 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (pool_.size() + page - 1) / page;
    std::size_t resident = 0;
    unsigned char vec[256];
    for (std::size_t p = 0; p < pages; p += sizeof vec) {
        const std::size_t n = std::min<std::size_t>(sizeof vec, pages - p);
        if (::mincore(pool_.get() + p * page, n * page, vec) != 0) return 0;
        for (std::size_t i = 0; i < n; ++i) resident += (vec[i] & 1) ? page : 0;
    }
    return resident;
}

}  // namespace quorvel
