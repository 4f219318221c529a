/*
 * Moves packed audio blocks from one producer to one consumer through two single-writer rings. The
 * producer acquires a slot, fills it and pushes an entry naming it; the consumer pops the entry,
 * uses the block and gives the slot back through the second ring. Slot numbers return to the
 * producer's free bitmap only in drainReturned, so the bitmap needs no atomics. Along the way,
 * pool pages go back to the kernel once the backlog is small.
 */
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
    // Clamped to 0..slots, so loops over the hot slots stay inside the pool.
    hot_slots_ = hot_slots < 0 ? 0 : (hot_slots > slots ? slots : hot_slots);
    for (auto& w : free_) w = 0;
    for (int s = 0; s < slots; ++s) free_[s / 64] |= std::uint64_t{1} << (s % 64);
    return true;
}

// The acquire load pairs with the release store in giveBack, so the slot numbers up to head are
// readable. Slot 70, for instance, sets bit 6 of free_[1].
void TakeQueue::drainReturned() {
    const std::uint32_t head = returned_head_.load(std::memory_order_acquire);
    std::uint32_t tail = returned_tail_.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const int s = returned_[tail % kSlotRing];
        free_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
    returned_tail_.store(tail, std::memory_order_release);
}

int TakeQueue::acquire() {
    // Slots the recorder has written come back first.
    drainReturned();

    if (trim_wanted_.load(std::memory_order_acquire)) {
        // The recorder has caught up after a lag: the free slots beyond the hot
        // ones give their pages back, here, where they are owned. Once per lag,
        // a call per run of free slots.
        releaseFreeFrom(hot_slots_);
        trim_wanted_.store(false, std::memory_order_release);
    }

    // Scanning from word 0 and taking the lowest set bit yields the lowest free slot: with
    // free_[0] empty and bit 3 lowest in free_[1], the result is 67.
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
    // The entry is copied before head moves; the release order makes it, and the block written
    // earlier, visible to pop.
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
    // Unsigned subtraction stays right when the indices wrap: head 2 and tail 4294967295 give 3.
    return static_cast<int>(entry_head_.load(std::memory_order_acquire) -
                            entry_tail_.load(std::memory_order_acquire));
}

void TakeQueue::releasePages(int s) {
    pool_.release(static_cast<std::size_t>(s) * kPackedSlotBytes, kPackedSlotBytes);
}

void TakeQueue::populateHot(std::size_t bytes_per_slot) {
#ifdef MADV_POPULATE_WRITE
    if (bytes_per_slot == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages and capped at one slot: 18,432 bytes become 20,480 with 4 KiB
    // pages.
    const std::size_t bytes =
        std::min<std::size_t>((bytes_per_slot + page - 1) / page * page, kPackedSlotBytes);
    // A kernel without it (before 5.14) leaves the first blocks to fault.
    for (int s = 0; s < hot_slots_; ++s)
        if (::madvise(slot(s), bytes, MADV_POPULATE_WRITE) != 0) return;
#else
    (void)bytes_per_slot;
#endif
}

void TakeQueue::releaseFree() {
    drainReturned();
    releaseFreeFrom(0);
}

void TakeQueue::releaseFreeFrom(int first) {
    for (int s = first; s < slots_; ++s) {
        // Runs of free slots in one call.
        if (!isFree(s)) continue;
        int end = s + 1;
        while (end < slots_ && isFree(end)) ++end;
        pool_.release(static_cast<std::size_t>(s) * kPackedSlotBytes,
                      static_cast<std::size_t>(end - s) * kPackedSlotBytes);
        // Slot end is in use or past the pool, so the loop's increment may skip it.
        s = end;
    }
}

void TakeQueue::giveBack(int s, bool idle) {
    if (s < 0 || s >= slots_) return;
    // Pages must go before the slot is published below: afterwards the producer may already be
    // writing a new block there, which a release would discard. With 16 hot slots, the backlog
    // must be under 8.
    if (idle || (!isHot(s) && backlog() < hot_slots_ / 2))
        releasePages(s);
    else if (!isHot(s))
        some_resident_ = true;
    const std::uint32_t head = returned_head_.load(std::memory_order_relaxed);
    returned_[head % kSlotRing] = static_cast<std::int16_t>(s);
    returned_head_.store(head + 1, std::memory_order_release);
}

void TakeQueue::trim() {
    // Caught up with slots beyond the hot ones handed back with their pages:
    // the producer lets them go at its next acquire.
    if (some_resident_ && backlog() < hot_slots_ / 2) {
        trim_wanted_.store(true, std::memory_order_release);
        some_resident_ = false;
    }
}

std::size_t TakeQueue::residentBytes() const {
    if (!pool_) return 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (pool_.size() + page - 1) / page;
    std::size_t resident = 0;
    unsigned char vec[256];
    // mincore fills one byte per page, so vec covers 256 pages a call; bit 0 marks a resident
    // page.
    for (std::size_t p = 0; p < pages; p += sizeof vec) {
        const std::size_t n = std::min<std::size_t>(sizeof vec, pages - p);
        if (::mincore(pool_.get() + p * page, n * page, vec) != 0) return 0;
        for (std::size_t i = 0; i < n; ++i) resident += (vec[i] & 1) ? page : 0;
    }
    return resident;
}

}  // namespace quorvel
