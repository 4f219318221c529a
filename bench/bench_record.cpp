// The recording side's per-half and per-block work: packing one half of the
// capture ring (64 blocks of 32 channels) into 32 channels of 24-bit track data,
// in the recorder's two parts and block by block, beside a memcpy of the same ring bytes (the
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
    // Block by block, each block in its own layout, as the recorder packs them.
    for (auto _ : st) {
        for (int part = 0; part < kPackParts; ++part) {
            for (int b = 0; b < kPartBlocks; ++b) {
                std::uint8_t* at[kMaxChannels];
                for (int c = 0; c < kMaxChannels; ++c)
                    at[c] = dst[c] + static_cast<std::size_t>(b) * kBlockFrames * kTrackSampleBytes;
                Pack(half.data() + (static_cast<std::size_t>(part) * kPartBlocks + b) *
                                       kBlockFrames * kStride,
                     kStride, kMaxChannels, kBlockFrames, at);
            }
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
