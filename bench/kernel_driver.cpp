// Runs one sample kernel on one half (packing, widening) or one block (meter
// pass) of 32 channels of random audio, for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --toggle-collect='quorvel::pack24Channels(*'
//            build/bench/kernel_driver pack
//
// counts only the instructions inside the kernel. The program prints the number
// of samples the kernel handled, which bench/callgrind.sh divides the count by.
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bench_data.h"
#include "common/meter_kernel.h"
#include "common/settings.h"
#include "common/widen_kernel.h"
#include "record/sample_kernels.h"
#include "reference_kernels.h"

namespace quorvel {
namespace {

using bench::kStride;
using bench::noise;
constexpr std::size_t kHalfFrames = bench::kRingHalfFrames;

// Track data of every channel, one half each, kTrackHalfPitch apart as in the
// recorder's and the player's buffers.
struct Tracks {
    std::vector<std::uint8_t> bytes = noise(kMaxChannels * kTrackHalfPitch);
    std::uint8_t* channel(int c) { return bytes.data() + c * kTrackHalfPitch; }
};

std::size_t pack(bool reference) {
    const auto half = noise(kHalfFrames * kStride);
    Tracks out;
    std::uint8_t* dst[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) dst[c] = out.channel(c);
    (reference ? pack24ChannelsReference : pack24Channels)(half.data(), kStride, kMaxChannels,
                                                           kHalfFrames, dst);
    std::printf("checksum %u\n", out.bytes[12345]);
    return kHalfFrames * kMaxChannels;
}

std::size_t widen(bool reference) {
    Tracks in;
    const std::uint8_t* src[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) src[c] = in.channel(c);
    std::vector<std::uint8_t> half(kHalfFrames * kStride);
    (reference ? widen24To32ChannelsReference : widen24To32Channels)(src, kMaxChannels, kHalfFrames,
                                                                     half.data(), kStride);
    std::printf("checksum %u\n", half[12345]);
    return kHalfFrames * kMaxChannels;
}

std::size_t meter(bool reference) {
    const auto block = noise(kMaxBlockBytes);
    std::int16_t peaks[kMaxChannels];
    for (auto& p : peaks) p = std::numeric_limits<std::int16_t>::min();
    (reference ? blockPeaksReference : blockPeaks)(block.data(), kStride, kMaxChannels,
                                                   kBlockFrames, peaks);
    std::printf("checksum %d\n", peaks[7]);
    return static_cast<std::size_t>(kBlockFrames) * kMaxChannels;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    using namespace quorvel;
    const std::string kernel = argc > 1 ? argv[1] : "";
    const bool reference = argc > 2 && std::strcmp(argv[2], "reference") == 0;
    std::size_t samples = 0;
    if (kernel == "pack")
        samples = pack(reference);
    else if (kernel == "widen")
        samples = widen(reference);
    else if (kernel == "meter")
        samples = meter(reference);
    else {
        std::fprintf(stderr, "usage: kernel_driver pack|widen|meter [reference]\n");
        return 2;
    }
    std::printf("samples %zu\n", samples);
    return 0;
}
