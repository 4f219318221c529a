#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"

namespace quorvel::test {

// Records every command line handed to the shell (and every program started
// without one, as "program &"), and every sleep, instead of running them.
class FakeWorld {
  public:
    FakeWorld();

    std::vector<std::string> commands() const;
    std::vector<unsigned> sleeps() const;
    void clear();
    // Moves the steady clock on; it starts at 0 and moves only here.
    void advanceClock(std::uint64_t ms) { clock_ms_ += ms; }

    Seams seams;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> commands_;
    std::vector<unsigned> sleeps_;
    std::atomic<std::uint64_t> clock_ms_{0};
};

// A fresh engine state with its meter arrays, the default settings with zero
// sleeps, and fake seams: the unit tests' view of one service.
struct Service {
    Service();

    EngineState state;
    Settings settings;
    FakeWorld world;
    Context ctx{state, settings, world.seams};
};

}  // namespace quorvel::test
