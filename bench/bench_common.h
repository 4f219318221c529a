#pragma once

// Benchmarks that the recording and the playback side measure alike: a memcpy
// of one half of the ring (the physical limit of a pass over it) and a meter
// pass over one block.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_data.h"
#include "common/simd.h"

namespace quorvel::bench {

inline void copyHalf(benchmark::State& st) {
    const auto from = noise(kRingHalfBytes);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : st) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(to.size()));
}

// Peaks start at Start before every pass, as the meter in question starts them.
template <void (*Peaks)(const std::uint8_t*, std::size_t, int, std::size_t, std::int16_t*),
          std::int16_t Start>
void meterBlock(benchmark::State& st) {
    const auto block = noise(kMaxBlockBytes);
    std::int16_t peaks[kMaxChannels];
    for (auto _ : st) {
        for (auto& p : peaks) p = Start;
        Peaks(block.data(), kStride, kMaxChannels, kBlockFrames, peaks);
        benchmark::DoNotOptimize(peaks);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(block.size()));
}

// The core's own arithmetic speed: independent chains of the shifts, masks and
// additions the sample kernels are made of, on registers only. On a virtual
// machine whose CPU shares a physical core with another busy thread, this runs
// up to twice as long while a memcpy hardly changes, and so do the kernels
// beside their memcpy: bench/ratios.py runs it to choose a CPU and beside the
// kernels to show whether the core was shared.
inline void coreProbe(benchmark::State& st) {
#ifdef QUORVEL_HAVE_VECTORS
    using Lane = simd::u32x4;
    const Lane mask = simd::splat(0x0f0f0f0fu);
#else
    using Lane = std::uint32_t;
    const Lane mask = 0x0f0f0f0fu;
#endif
    Lane lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = Lane{} + static_cast<std::uint32_t>(j + 1);
    for (auto _ : st) {
        for (int k = 0; k < 100000; ++k)
            for (auto& v : lanes) v = ((v << 3) | (v >> 5)) + (v & mask);
        benchmark::DoNotOptimize(lanes);
    }
}

}  // namespace quorvel::bench
