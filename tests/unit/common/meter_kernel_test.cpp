#include "common/meter_kernel.h"

#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "reference_kernels.h"
#include "support/sample_data.h"

namespace quorvel {
namespace {

constexpr std::int16_t kLowest = std::numeric_limits<std::int16_t>::min();
constexpr int kChannelsAtMost = 32;

TEST(BlockPeaks, FromZeroThePositivePeakFromTheLowestThePlainMaximum) {
    const int channels = 5;  // one group of four and one channel on its own
    std::vector<std::int32_t> block(2048 * channels);
    for (int f = 0; f < 2048; ++f) {
        block[f * channels + 0] = -0x12340000 - f * 0x10000;           // always negative
        block[f * channels + 1] = f == 700 ? 0x7FFFFFFF : 0x00010000;  // one full-scale peak
        block[f * channels + 2] = (f % 2 ? 1 : -1) * 0x05000000;       // +-0x0500
        block[f * channels + 3] = 0x0000FFFF;                          // below the top 16 bits
        block[f * channels + 4] = f == 2047 ? -0x00010000 : kLowest * 65536;  // -1 at the end
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    std::int16_t positive[channels] = {};
    blockPeaks(bytes, channels * 4, channels, 2048, positive);
    const std::int16_t want_positive[channels] = {0, 32767, 0x0500, 0, 0};
    std::int16_t plain[channels] = {kLowest, kLowest, kLowest, kLowest, kLowest};
    blockPeaks(bytes, channels * 4, channels, 2048, plain);
    const std::int16_t want_plain[channels] = {-0x1234, 32767, 0x0500, 0, -1};
    for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(positive[c], want_positive[c]) << c;
        EXPECT_EQ(plain[c], want_plain[c]) << c;
    }
}

TEST(BlockPeaks, MatchesTheReferenceForEveryChannelCountStrideAndSeed) {
    // Channel counts on both sides of each group of four, frames 2048 (a block)
    // and a few, and frames wider than the channels read (the capture slot after a
    // re-open with fewer channels than the frame).
    for (int channels : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32}) {
        for (int extra : {0, 3}) {
            for (std::size_t frames : {std::size_t{2048}, std::size_t{3}}) {
                const std::size_t stride = static_cast<std::size_t>(channels + extra) * 4;
                const auto block = test::randomSamples(frames * stride, 7 * channels + extra);
                for (std::int16_t seed : {kLowest, std::int16_t{0}, std::int16_t{1000}}) {
                    std::int16_t fast[kChannelsAtMost], ref[kChannelsAtMost];
                    for (int c = 0; c < kChannelsAtMost; ++c) fast[c] = ref[c] = seed;
                    blockPeaks(block.data(), stride, channels, frames, fast);
                    blockPeaksReference(block.data(), stride, channels, frames, ref);
                    EXPECT_EQ(std::memcmp(fast, ref, sizeof fast), 0)
                        << channels << " channels, stride " << stride << ", " << frames
                        << " frames, seed " << seed;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
