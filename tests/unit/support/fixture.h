#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"

namespace quorvel::test {

// Records every command line handed to the shell, and every sleep, instead of
// running them.
class FakeWorld {
  public:
    FakeWorld();

    std::vector<std::string> commands() const;
    std::vector<unsigned> sleeps() const;
    void clear();

    Seams seams;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> commands_;
    std::vector<unsigned> sleeps_;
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
