#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "common/page_buffer.h"
#include "common/settings.h"

namespace quorvel {

// One block of every armed input of a take, packed to its 24-bit track data:
// input after input (in channel order), kPackedChannelBytes each.
constexpr int kPackedChannelBytes = kBlockFrames * kTrackSampleBytes;  // 6,144
constexpr int kPackedSlotBytes = kMaxChannels * kPackedChannelBytes;   // 196,608
constexpr int kTakeQueueMaxSlots = 1024;

// What the capture engine hands the track recorder, in the order of the take.
struct TakeEntry {
    enum Kind : std::uint8_t {
        kStart,  // a take begins with the next block: its armed inputs and its time
        kBlock,  // one captured block, packed into slot
        kGap,    // frames the take lost (no room in the queue, the device away): silence
        kEnd,    // the take ends after the blocks before this entry
    };
    Kind kind = kBlock;
    std::uint8_t channels = 0;  // the layout of the block: channels per frame
    std::int16_t slot = -1;     // kBlock
    std::uint32_t armed = 0;    // kStart, kBlock: the inputs packed (bit c), all below channels
    std::uint32_t frames = 0;   // kGap: frames of silence; kBlock: frames of it the device lost
    std::tm start{};            // kStart: the local time of the take's first block
};

// The queue between the capture engine (the one producer, on its audio thread)
// and the track recorder (the one consumer): packed blocks in slots of a pool,
// and the entries that name them in take order. Lock-free, no system call on
// the producer's side.
//
// The pool holds memory for its first hot_slots while a take runs, and beyond
// them only while the disk lags: the producer always takes the lowest-numbered
// free slot, so a recorder that keeps up reuses the same few slots, which stay
// in the cache; slots beyond the hot ones are used only while the recorder is
// behind, and their pages go back to the kernel once it has caught up. Between
// takes the pool holds nothing.
class TakeQueue {
  public:
    TakeQueue() = default;
    TakeQueue(const TakeQueue&) = delete;
    TakeQueue& operator=(const TakeQueue&) = delete;

    // Maps the pool (no memory taken yet); false when the kernel refuses.
    bool allocate(int slots, int hot_slots);
    explicit operator bool() const { return static_cast<bool>(pool_); }
    int slots() const { return slots_; }

    // Producer. The lowest free slot, or -1 when every slot holds a block the
    // recorder has not written yet.
    int acquire();
    std::uint8_t* slot(int s) const {
        return pool_.get() + static_cast<std::size_t>(s) * kPackedSlotBytes;
    }
    // Publishes an entry (and the slot it names, written before). The entry
    // ring holds four times the largest pool, so it never fills: a take has
    // at most a block entry per slot, each gap is followed by a block or the
    // end, and a start and an end come once a take.
    void push(const TakeEntry& e);

    // Consumer. The oldest entry not yet taken; false when there is none.
    bool pop(TakeEntry& e);
    // Entries published and not yet taken.
    int backlog() const;
    // Hands a slot whose block has been written back to the producer; a slot
    // beyond the hot ones gives its pages back first once the backlog is small,
    // and every slot does while no take runs (idle).
    void giveBack(int slot, bool idle = false);
    // Takes memory now for the first bytes of every hot slot (a take's armed
    // inputs), so that a take's blocks cost no page fault and its memory is
    // what it will be from its first block on. Either side may call it: it
    // changes no byte of the pool.
    void populateHot(std::size_t bytes_per_slot);
    // Producer, at the end of a take: the free slots give their pages back.
    void releaseFree();
    // Once the recorder has caught up after a lag: the free slots beyond the
    // hot ones give their pages back at the producer's next acquire(). Call it
    // whenever the recorder has written all it had.
    void trim();
    // Pages of the pool held now, for the memory figures.
    std::size_t residentBytes() const;

  private:
    bool isHot(int s) const { return s < hot_slots_; }
    bool isFree(int s) const { return (free_[s / 64] >> (s % 64) & 1u) != 0; }
    void releasePages(int s);
    void drainReturned();
    void releaseFreeFrom(int first);

    PageBuffer pool_;
    int slots_ = 0;
    int hot_slots_ = 0;

    // Producer -> consumer: the entries.
    // A power of two, so that the indices wrap with the ring.
    static constexpr std::uint32_t kEntryRing = 4 * kTakeQueueMaxSlots;
    TakeEntry entries_[kEntryRing];
    alignas(64) std::atomic<std::uint32_t> entry_head_{0};  // written by the producer
    alignas(64) std::atomic<std::uint32_t> entry_tail_{0};  // written by the consumer

    // Consumer -> producer: slots written (or given up for trimming).
    static constexpr std::uint32_t kSlotRing = kTakeQueueMaxSlots;
    std::int16_t returned_[kSlotRing] = {};
    alignas(64) std::atomic<std::uint32_t> returned_head_{0};  // consumer
    alignas(64) std::atomic<std::uint32_t> returned_tail_{0};  // producer

    // Consumer -> producer: the recorder has caught up after a lag; the free
    // slots beyond the hot ones are to give their pages back.
    std::atomic<bool> trim_wanted_{false};

    // The producer's own: which slots are free.
    std::uint64_t free_[kTakeQueueMaxSlots / 64] = {};
    // The consumer's own: a slot beyond the hot ones was handed back with its
    // pages since the last trim.
    bool some_resident_ = false;
};

}  // namespace quorvel
