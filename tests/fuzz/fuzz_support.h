#pragma once

#include <mpg123.h>

#include <memory>

#include "common/context.h"

namespace quorvel::fuzz {

// One service as a fuzz target sees it: fresh state with its meters, default
// settings, and seams that run nothing and never sleep.
struct Rig {
    Rig() {
        static const bool initialised = (mpg123_init(), true);
        (void)initialised;
        state.meter_rec = allocateMeterArray();
        state.meter_play = allocateMeterArray();
        state.listen_channel[0] = 6;
        state.listen_channel[1] = 7;
        state.play_channel[1] = 1;
        seams.shell = [](const std::string&) { return 0; };
        seams.sleep_us = [](unsigned) {};
        seams.local_time = [] { return std::tm{}; };
        seams.make_pcm = [] { return std::unique_ptr<PcmDevice>(); };
    }

    EngineState state;
    Settings settings;
    Seams seams;
    Context ctx{state, settings, seams};
};

}  // namespace quorvel::fuzz
