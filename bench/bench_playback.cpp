// The play ring's per-half and per-block work: widening one half of 32 tracks
// of 24-bit samples into the ring, beside a memcpy of the ring bytes it writes
// (the physical limit) and the plain per-sample loop; and the play meters' pass
// over one written block beside its plain loop.
#include <benchmark/benchmark.h>

#include <limits>
#include <vector>

#include "bench_common.h"
#include "common/meter_kernel.h"
#include "common/widen_kernel.h"
#include "reference_kernels.h"

namespace quorvel {
namespace {

using bench::kStride;

template <void (*Widen)(const std::uint8_t* const*, int, std::size_t, std::uint8_t*, std::size_t)>
void BM_WidenHalf(benchmark::State& st) {
    // One half of every track, as the player's buffer holds them.
    const std::size_t pitch = kTrackHalfPitch;
    const auto tracks = bench::noise(kMaxChannels * pitch);
    const std::uint8_t* src[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) src[c] = tracks.data() + c * pitch;
    std::vector<std::uint8_t> ring(bench::kRingHalfBytes);
    for (auto _ : st) {
        Widen(src, kMaxChannels, bench::kRingHalfFrames, ring.data(), kStride);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(ring.size()));
}
BENCHMARK(BM_WidenHalf<widen24To32Channels>)->Name("WidenHalf32ch");
BENCHMARK(BM_WidenHalf<widen24To32ChannelsReference>)->Name("WidenHalf32ch/reference");

BENCHMARK(bench::copyHalf)->Name("WidenHalf32ch/memcpy");
BENCHMARK(bench::coreProbe)->Name("CoreProbe");

// Play meters start from the most negative value.
constexpr std::int16_t kLowest = std::numeric_limits<std::int16_t>::min();
BENCHMARK(bench::meterBlock<blockPeaks, kLowest>)->Name("PlayMeterBlock32ch");
BENCHMARK(bench::meterBlock<blockPeaksReference, kLowest>)->Name("PlayMeterBlock32ch/reference");

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
