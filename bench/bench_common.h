#pragma once

// Benchmarks that the recording and the playback side measure alike: a memcpy
// of one half of the ring (the physical limit of a pass over it) and a meter
// pass over one block.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_data.h"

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

}  // namespace quorvel::bench
