#include "common/meter_kernel.h"

#include <bit>
#include <cstring>
#include <limits>

namespace quorvel {

static_assert(std::endian::native == std::endian::little,
              "the upper half of a sample is its bytes 2 and 3, as the device stores it");

namespace {

// The upper half of the sample at p, read byte by byte (see QUORVEL_ADVISORY_READ).
QUORVEL_ADVISORY_READ inline std::int16_t top16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | (p[3] << 8)));
}

// Channels first to first + count - 1, one sample at a time, frame after frame.
QUORVEL_ADVISORY_READ void scalarPeaks(const std::uint8_t* block, std::size_t stride, int first,
                                       int count, std::size_t frames, std::int16_t* peaks) {
    for (int c = first; c < first + count; ++c) {
        std::int16_t peak = peaks[c];
        const std::uint8_t* p = block + 4 * c;
        for (std::size_t f = 0; f < frames; ++f, p += stride) {
            const std::int16_t v = top16(p);
            if (v > peak) peak = v;
        }
        peaks[c] = peak;
    }
}

#ifdef QUORVEL_HAVE_VECTORS
using simd::i16x8;

// Groups channels of four: one 16-byte load per group and frame holds their
// samples as eight 16-bit lanes, lower halves in the even lanes and upper halves
// in the odd ones, and one lane-wise maximum keeps the running peaks. The even
// lanes collect junk that is never read. Each frame's groups are read together,
// so the block is read once, in order.
template <int Groups>
QUORVEL_ADVISORY_READ void vectorPeaks(const std::uint8_t* p, std::size_t stride,
                                       std::size_t frames, std::int16_t* peaks) {
    constexpr std::int16_t kLowest = std::numeric_limits<std::int16_t>::min();
    i16x8 acc[Groups];
    for (int g = 0; g < Groups; ++g) {
        const std::int16_t* q = peaks + 4 * g;
        acc[g] = i16x8{kLowest, q[0], kLowest, q[1], kLowest, q[2], kLowest, q[3]};
    }
    for (std::size_t f = 0; f < frames; ++f, p += stride) {
#pragma GCC unroll 8
        for (int g = 0; g < Groups; ++g) acc[g] = simd::max(acc[g], simd::loadI16(p + 16 * g));
    }
    for (int g = 0; g < Groups; ++g)
        for (int j = 0; j < 4; ++j) peaks[4 * g + j] = acc[g][2 * j + 1];
}

constexpr int kMaxGroups = 8;  // 32 channels, 8 accumulators: within every target's registers

QUORVEL_ADVISORY_READ void groupedPeaks(const std::uint8_t* block, std::size_t stride, int groups,
                                        std::size_t frames, std::int16_t* peaks) {
    for (; groups > 0; groups -= kMaxGroups, block += 16 * kMaxGroups, peaks += 4 * kMaxGroups) {
        switch (groups < kMaxGroups ? groups : kMaxGroups) {
            case 1:
                vectorPeaks<1>(block, stride, frames, peaks);
                break;
            case 2:
                vectorPeaks<2>(block, stride, frames, peaks);
                break;
            case 3:
                vectorPeaks<3>(block, stride, frames, peaks);
                break;
            case 4:
                vectorPeaks<4>(block, stride, frames, peaks);
                break;
            case 5:
                vectorPeaks<5>(block, stride, frames, peaks);
                break;
            case 6:
                vectorPeaks<6>(block, stride, frames, peaks);
                break;
            case 7:
                vectorPeaks<7>(block, stride, frames, peaks);
                break;
            default:
                vectorPeaks<8>(block, stride, frames, peaks);
                break;
        }
    }
}
#endif

}  // namespace

void blockPeaks(const std::uint8_t* block, std::size_t stride, int channels, std::size_t frames,
                std::int16_t* peaks) {
    if (channels <= 0) return;
#ifdef QUORVEL_HAVE_VECTORS
    const int grouped = channels & ~3;
    groupedPeaks(block, stride, grouped / 4, frames, peaks);
    scalarPeaks(block, stride, grouped, channels - grouped, frames, peaks);
#else
    scalarPeaks(block, stride, 0, channels, frames, peaks);
#endif
}

}  // namespace quorvel
