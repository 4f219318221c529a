// The play ring's per-block arithmetic: widening one half of 24-bit track
// samples into the ring (all 32 channels), and the play meters' pass over one
// written block; each beside its plain reference loop and a memcpy of the
// bytes it writes or reads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/settings.h"
#include "playback/sample_kernels.h"

namespace quorvel {
namespace {

constexpr int kHalfSamples = kHalfBlocks * kBlockFrames;  // per channel
constexpr int kTrackHalfBytes = kHalfSamples * 3;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

template <void (*Widen)(const std::uint8_t*, std::uint8_t*, int, int)>
void BM_WidenHalf(benchmark::State& st) {
    const auto track = noise(kTrackHalfBytes);
    std::vector<std::uint8_t> ring(static_cast<std::size_t>(kHalfBlocks) * kMaxBlockBytes);
    for (auto _ : st) {
        for (int c = 0; c < kMaxChannels; ++c)
            Widen(track.data(), ring.data() + c * kSampleBytes, kHalfSamples,
                  kMaxChannels * kSampleBytes);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(ring.size()));
}
BENCHMARK(BM_WidenHalf<widen24To32>)->Name("WidenHalf32ch");
BENCHMARK(BM_WidenHalf<widen24To32Reference>)->Name("WidenHalf32ch/reference");

void BM_CopyHalf(benchmark::State& st) {
    const auto from = noise(static_cast<std::size_t>(kHalfBlocks) * kMaxBlockBytes);
    std::vector<std::uint8_t> ring(from.size());
    for (auto _ : st) {
        std::memcpy(ring.data(), from.data(), ring.size());
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(ring.size()));
}
BENCHMARK(BM_CopyHalf)->Name("WidenHalf32ch/memcpy");

template <void (*Peaks)(const std::uint8_t*, int, int, std::int16_t*)>
void BM_BlockPeaks(benchmark::State& st) {
    const auto block = noise(kMaxBlockBytes);
    std::int16_t peaks[kMaxChannels];
    for (auto _ : st) {
        Peaks(block.data(), kMaxChannels, kBlockFrames, peaks);
        benchmark::DoNotOptimize(peaks);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(block.size()));
}
BENCHMARK(BM_BlockPeaks<blockPeaks>)->Name("PlayMeterBlock32ch");
BENCHMARK(BM_BlockPeaks<blockPeaksReference>)->Name("PlayMeterBlock32ch/reference");

void BM_CopyBlock(benchmark::State& st) {
    const auto block = noise(kMaxBlockBytes);
    std::vector<std::uint8_t> out(block.size());
    for (auto _ : st) {
        std::memcpy(out.data(), block.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(block.size()));
}
BENCHMARK(BM_CopyBlock)->Name("PlayMeterBlock32ch/memcpy");

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
