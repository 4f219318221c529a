#pragma once

#include <atomic>
#include <cstdint>

#include "common/context.h"

namespace quorvel {

// Free space of the file system holding path, in whole MiB, or -1 when it
// cannot be queried.
std::int32_t GetAvailableSpace(const char* path);
// Whole MiB in bavail blocks of bsize bytes; up to 255 free blocks are not counted.
std::int32_t freeMiB(unsigned long long bsize, unsigned long long bavail);

// The once-a-second duties the control thread only requests: the clock, sync,
// free space and the updater.
class Housekeeping {
  public:
    explicit Housekeeping(const Context& ctx) : ctx_(ctx) {}

    // One turn, ending with the one-second sleep.
    void turn();
    void run(const std::atomic<bool>* stop = nullptr);

  private:
    Context ctx_;
    int i_ = 0;              // turn counter: sync when it passes below 0, measure at 0
    bool measured_ = false;  // free space measured once: on the first turn
};

// Thread entry of the housekeeping loop; never returns unless stop is set.
void Syncloop(const Context& ctx, const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel
