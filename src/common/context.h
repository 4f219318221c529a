#pragma once

#include "common/engine_state.h"
#include "common/seams.h"
#include "common/settings.h"

namespace quorvel {

// What every thread of the service is given: the shared state, the fixed
// values and the seams to the world.
struct Context {
    EngineState& state;
    const Settings& settings;
    const Seams& seams;
};

}  // namespace quorvel
