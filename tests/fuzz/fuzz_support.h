#pragma once

#include <mpg123.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

// The fuzz input read byte by byte; zeros once it is used up.
struct ByteReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const { return at >= size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    std::uint32_t next32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(next()) << (8 * i);
        return v;
    }
};

// A fresh directory "name-XXXXXX" in $TMPDIR, the run's scratch directory,
// which run_fuzz.sh removes. Targets empty theirs after each input, so the run
// ends rather than work in a directory of its own when none can be made.
inline std::string scratchDir(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
}

// The service's lines are not the point of a fuzz run.
inline void silenceStdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace quorvel::fuzz
