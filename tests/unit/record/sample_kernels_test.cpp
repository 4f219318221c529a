#include "record/sample_kernels.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

TEST(Pack24, KeepsTheTopThreeBytesLeastSignificantFirst) {
    // Samples as the device delivers them, least significant byte first.
    const std::uint8_t samples[4][4] = {{0x78, 0x56, 0x34, 0x12},
                                        {0x80, 0xFF, 0xFF, 0xFF},
                                        {0x00, 0x00, 0x00, 0x80},
                                        {0xFF, 0xFF, 0xFF, 0x7F}};
    const std::uint8_t expected[12] = {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF,
                                       0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
    std::uint8_t out[12] = {};
    pack24(&samples[0][0], 4, 4, out);
    EXPECT_EQ(std::memcmp(out, expected, 12), 0);
    std::uint8_t ref[12] = {};
    pack24Reference(&samples[0][0], 4, 4, ref);
    EXPECT_EQ(std::memcmp(ref, expected, 12), 0);
}

TEST(Pack24, MatchesTheReferenceForEveryStrideAndATail) {
    // A tail of 3 frames after the groups of four, and the strides of 1, 16 and 32 channels.
    const std::size_t frames = 1027;
    for (std::size_t channels : {1u, 16u, 32u}) {
        const std::size_t stride = channels * 4;
        const auto src = randomBytes(frames * stride, static_cast<unsigned>(channels));
        for (std::size_t c : {std::size_t{0}, channels - 1}) {
            std::vector<std::uint8_t> fast(frames * 3 + 1, 0xEE), ref(frames * 3 + 1, 0xEE);
            pack24(src.data() + 4 * c, stride, frames, fast.data());
            pack24Reference(src.data() + 4 * c, stride, frames, ref.data());
            EXPECT_EQ(fast, ref) << channels << " channels, channel " << c;
            EXPECT_EQ(fast.back(), 0xEE);  // nothing written past 3 bytes a frame
        }
    }
}

TEST(BlockPeaks, PositivePeaksOfTheTopSixteenBitsOnly) {
    const int channels = 4;
    std::vector<std::int32_t> block(2048 * channels);
    for (int f = 0; f < 2048; ++f) {
        block[f * channels + 0] = -0x12340000;                         // always negative
        block[f * channels + 1] = f == 700 ? 0x7FFFFFFF : 0x00010000;  // one full-scale peak
        block[f * channels + 2] = (f % 2 ? 1 : -1) * 0x05000000;       // +-0x0500
        block[f * channels + 3] = 0x0000FFFF;                          // below the top 16 bits
    }
    std::int16_t peaks[4] = {-1, -1, -1, -1};
    blockPeaks(reinterpret_cast<const std::uint8_t*>(block.data()), channels * 4, channels, 2048,
               peaks);
    EXPECT_EQ(peaks[0], 0);
    EXPECT_EQ(peaks[1], 32767);
    EXPECT_EQ(peaks[2], 0x0500);
    EXPECT_EQ(peaks[3], 0);
}

TEST(BlockPeaks, MatchesTheReference) {
    for (int channels : {1, 7, 32}) {
        const auto block = randomBytes(2048u * static_cast<unsigned>(channels) * 4, 99);
        std::int16_t fast[32], ref[32];
        blockPeaks(block.data(), static_cast<std::size_t>(channels) * 4, channels, 2048, fast);
        blockPeaksReference(block.data(), static_cast<std::size_t>(channels) * 4, channels, 2048,
                            ref);
        for (int c = 0; c < channels; ++c) EXPECT_EQ(fast[c], ref[c]) << channels << "/" << c;
    }
}

TEST(Stereo16, TopSixteenBitsOfTwoChannelsPerFrame) {
    const int channels = 8;
    std::vector<std::int32_t> block(2048 * channels);
    for (int f = 0; f < 2048; ++f)
        for (int c = 0; c < channels; ++c) block[f * channels + c] = (c << 24) | (f << 12) | 0xAB;
    std::vector<std::uint8_t> out(8192);
    stereo16(reinterpret_cast<const std::uint8_t*>(block.data()), channels * 4, 6, 3, 2048,
             out.data());
    for (int f = 0; f < 2048; ++f) {
        const auto left = static_cast<std::uint16_t>(out[4 * f] | out[4 * f + 1] << 8);
        const auto right = static_cast<std::uint16_t>(out[4 * f + 2] | out[4 * f + 3] << 8);
        ASSERT_EQ(left, static_cast<std::uint16_t>(((6 << 24) | (f << 12)) >> 16)) << f;
        ASSERT_EQ(right, static_cast<std::uint16_t>(((3 << 24) | (f << 12)) >> 16)) << f;
    }
}

}  // namespace
}  // namespace quorvel
