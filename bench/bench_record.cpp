// The recording side's per-half and per-block work: packing one half of the
// capture ring (64 blocks of 32 channels) into 32 channels of 24-bit track data,
// block by block into the take queue's slots, beside a memcpy of the same ring bytes (the
// physical limit) and the plain per-sample loop; and the record meter pass over
// one block beside its plain loop. While the disk keeps up the recorder hands a
// piece's slots back before the next piece begins, and the capture engine takes
// the lowest free slot, so a take cycles through one piece's slots: so does the
// benchmark.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.h"
#include "common/meter_kernel.h"
#include "common/take_queue.h"
#include "record/sample_kernels.h"
#include "reference_kernels.h"

namespace quorvel {
namespace {

using bench::kRingHalfBytes;
using bench::kStride;

template <void (*Pack)(const std::uint8_t*, std::size_t, int, std::size_t, std::uint8_t* const*)>
void BM_PackHalf(benchmark::State& st) {
    const auto half = bench::noise(kRingHalfBytes);
    // One slot of the take queue per block of a piece, every channel's 2048
    // samples after the other's, as the capture engine packs each block after
    // its read.
    const int piece = Settings{}.record_piece_blocks;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(piece) * kPackedSlotBytes);
    for (auto _ : st) {
        for (int b = 0; b < kHalfBlocks; ++b) {
            std::uint8_t* at[kMaxChannels];
            for (int c = 0; c < kMaxChannels; ++c)
                at[c] = out.data() + static_cast<std::size_t>(b % piece) * kPackedSlotBytes +
                        static_cast<std::size_t>(c) * kPackedChannelBytes;
            Pack(half.data() + static_cast<std::size_t>(b) * kBlockFrames * kStride, kStride,
                 kMaxChannels, kBlockFrames, at);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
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
