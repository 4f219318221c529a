// The play ring's per-half and per-block work: widening one half of 32 tracks
// of 24-bit samples into the ring, beside a memcpy of the ring bytes it writes
// (the physical limit) and the plain per-sample loop; and the play meters' pass
// over one written block beside its plain loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/meter_kernel.h"
#include "common/settings.h"
#include "playback/sample_kernels.h"

namespace quorvel {
namespace {

constexpr std::size_t kHalfSamples = static_cast<std::size_t>(kHalfBlocks) * kBlockFrames;
constexpr std::size_t kHalfBytes = static_cast<std::size_t>(kHalfBlocks) * kMaxBlockBytes;
constexpr std::size_t kStride = kMaxChannels * kSampleBytes;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

template <void (*Widen)(const std::uint8_t* const*, int, std::size_t, std::uint8_t*, std::size_t)>
void BM_WidenHalf(benchmark::State& st) {
    // One half of every track, as the player's buffer holds them.
    const std::size_t pitch = kTrackHalfPitch;
    const auto tracks = noise(kMaxChannels * pitch);
    const std::uint8_t* src[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) src[c] = tracks.data() + c * pitch;
    std::vector<std::uint8_t> ring(kHalfBytes);
    for (auto _ : st) {
        Widen(src, kMaxChannels, kHalfSamples, ring.data(), kStride);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(ring.size()));
}
BENCHMARK(BM_WidenHalf<widen24To32Channels>)->Name("WidenHalf32ch");
BENCHMARK(BM_WidenHalf<widen24To32ChannelsReference>)->Name("WidenHalf32ch/reference");

void BM_CopyHalf(benchmark::State& st) {
    const auto from = noise(kHalfBytes);
    std::vector<std::uint8_t> ring(from.size());
    for (auto _ : st) {
        std::memcpy(ring.data(), from.data(), ring.size());
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(ring.size()));
}
BENCHMARK(BM_CopyHalf)->Name("WidenHalf32ch/memcpy");

template <void (*Peaks)(const std::uint8_t*, std::size_t, int, std::size_t, std::int16_t*)>
void BM_PlayMeter(benchmark::State& st) {
    const auto block = noise(kMaxBlockBytes);
    std::int16_t peaks[kMaxChannels];
    for (auto _ : st) {
        for (auto& p : peaks) p = std::numeric_limits<std::int16_t>::min();
        Peaks(block.data(), kStride, kMaxChannels, kBlockFrames, peaks);
        benchmark::DoNotOptimize(peaks);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(block.size()));
}
BENCHMARK(BM_PlayMeter<blockPeaks>)->Name("PlayMeterBlock32ch");
BENCHMARK(BM_PlayMeter<blockPeaksReference>)->Name("PlayMeterBlock32ch/reference");

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
