// The recording side's per-half and per-block work: packing one half of the
// capture ring (64 blocks of 32 channels) into 32 channels of 24-bit track data,
// in the recorder's two parts,
// beside a memcpy of the same ring bytes (the physical limit) and the plain
// per-sample loop; and the record meter pass over one block beside its plain
// loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/meter_kernel.h"
#include "common/settings.h"
#include "record/sample_kernels.h"
#include "record/track_recorder.h"

namespace quorvel {
namespace {

constexpr std::size_t kHalfBytes = static_cast<std::size_t>(kHalfBlocks) * kMaxBlockBytes;
constexpr std::size_t kStride = kMaxChannels * kSampleBytes;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

template <void (*Pack)(const std::uint8_t*, std::size_t, int, std::size_t, std::uint8_t* const*)>
void BM_PackHalf(benchmark::State& st) {
    const auto half = noise(kHalfBytes);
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
    st.SetBytesProcessed(st.iterations() * static_cast<long>(kHalfBytes));
}
BENCHMARK(BM_PackHalf<pack24Channels>)->Name("PackHalf32ch");
BENCHMARK(BM_PackHalf<pack24ChannelsReference>)->Name("PackHalf32ch/reference");

void BM_CopyHalf(benchmark::State& st) {
    const auto half = noise(kHalfBytes);
    std::vector<std::uint8_t> out(kHalfBytes);
    for (auto _ : st) {
        std::memcpy(out.data(), half.data(), kHalfBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(kHalfBytes));
}
BENCHMARK(BM_CopyHalf)->Name("PackHalf32ch/memcpy");

template <void (*Peaks)(const std::uint8_t*, std::size_t, int, std::size_t, std::int16_t*)>
void BM_RecordMeter(benchmark::State& st) {
    const auto block = noise(kMaxBlockBytes);
    std::int16_t peaks[kMaxChannels];
    for (auto _ : st) {
        for (auto& p : peaks) p = 0;
        Peaks(block.data(), kStride, kMaxChannels, kBlockFrames, peaks);
        benchmark::DoNotOptimize(peaks);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long>(block.size()));
}
BENCHMARK(BM_RecordMeter<blockPeaks>)->Name("RecordMeterBlock32ch");
BENCHMARK(BM_RecordMeter<blockPeaksReference>)->Name("RecordMeterBlock32ch/reference");

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
