// The recording side's per-half and per-block work: packing one half of the
// capture ring (64 blocks of 32 channels) into 32 channels of 24-bit track data,
// in the recorder's two parts, beside a memcpy of the same ring bytes (the
// physical limit) and the plain per-sample loop; and the record meter pass over
// one block beside its plain loop.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.h"
#include "common/meter_kernel.h"
#include "record/sample_kernels.h"
#include "record/track_recorder.h"

namespace quorvel {
namespace {

using bench::kRingHalfBytes;
using bench::kStride;

template <void (*Pack)(const std::uint8_t*, std::size_t, int, std::size_t, std::uint8_t* const*)>
void BM_PackHalf(benchmark::State& st) {
    const auto half = bench::noise(kRingHalfBytes);
    // One part of every channel, as the recorder's buffer holds them.
    const std::size_t pitch = kTrackPartPitch;
    std::vector<std::uint8_t> out(kMaxChannels * pitch);
    std::uint8_t* dst[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) dst[c] = out.data() + c * pitch;
    for (auto _ : st) {
        for (int part = 0; part < kPackParts; ++part) {
            Pack(half.data() + static_cast<std::size_t>(part) * kPartFrames * kStride, kStride,
                 kMaxChannels, kPartFrames, dst);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(kRingHalfBytes));
}
BENCHMARK(BM_PackHalf<pack24Channels>)->Name("PackHalf32ch");
BENCHMARK(BM_PackHalf<pack24ChannelsReference>)->Name("PackHalf32ch/reference");
BENCHMARK(bench::copyHalf)->Name("PackHalf32ch/memcpy");
BENCHMARK(bench::coreProbe)->Name("CoreProbe");

// Record meters keep positive peaks from 0.
BENCHMARK(bench::meterBlock<blockPeaks, 0>)->Name("RecordMeterBlock32ch");
BENCHMARK(bench::meterBlock<blockPeaksReference, 0>)->Name("RecordMeterBlock32ch/reference");

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
