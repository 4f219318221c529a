/*
 * Checks the sample packing kernels byte for byte, with no device or files involved. The 24-bit
 * packer is tested first on hand-written samples whose packed bytes are spelled out, then on
 * random blocks against a reference implementation given the same input. Output buffers are filled
 * with 0xEE beforehand and hold one byte more than needed, so a write past the end shows up. The
 * 16-bit stereo kernel is checked against values computed from channel and frame number.
 */
#include "record/sample_kernels.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reference_kernels.h"
#include "support/sample_data.h"

namespace quorvel {
namespace {

TEST(Pack24Channels, KeepsTheTopThreeBytesLeastSignificantFirst) {
    // Samples as the device delivers them, least significant byte first, 16
    // frames of 4 channels so that the vector path packs them; channel 2 is not armed.
    const std::uint8_t samples[4][4] = {{0x78, 0x56, 0x34, 0x12},
                                        {0x80, 0xFF, 0xFF, 0xFF},
                                        {0x00, 0x00, 0x00, 0x80},
                                        {0xFF, 0xFF, 0xFF, 0x7F}};
    // The low byte is cut off without rounding: 0xFFFFFF80 becomes 0xFFFFFF.
    const std::uint8_t packed[4][3] = {
        {0x56, 0x34, 0x12}, {0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x80}, {0xFF, 0xFF, 0x7F}};
    std::uint8_t block[16][4][4];
    // The samples rotate by one per channel, so neighbouring channels differ in every frame and a
    // mix-up shows: in frame 1, channel 3 holds sample 0.
    for (int f = 0; f < 16; ++f)
        for (int c = 0; c < 4; ++c) std::memcpy(block[f][c], samples[(f + c) % 4], 4);
    std::uint8_t out[4][16 * 3 + 1];
    std::memset(out, 0xEE, sizeof out);
    // A null destination marks the channel as not armed.
    std::uint8_t* dst[4] = {out[0], out[1], nullptr, out[3]};
    pack24Channels(&block[0][0][0], 16, 4, 16, dst);
    for (int c : {0, 1, 3}) {
        for (int f = 0; f < 16; ++f)
            EXPECT_EQ(std::memcmp(out[c] + 3 * f, packed[(f + c) % 4], 3), 0) << c << "/" << f;
        EXPECT_EQ(out[c][48], 0xEE) << "nothing past 3 bytes a frame";
    }
    for (int i = 0; i < 49; ++i) ASSERT_EQ(out[2][i], 0xEE) << "an unarmed channel";
}

TEST(Pack24Channels, MatchesTheReferenceForEveryChannelCountArmingAndLength) {
    // Channel counts on both sides of each group of four; frames of whole tiles,
    // a tail, fewer than a tile and none; the armings a recorder sees.
    std::mt19937 gen(5);
    for (int channels : {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 31, 32}) {
        // Shifting a 32-bit value by 32 is undefined, so 32 channels get their full mask
        // separately.
        const std::uint32_t all = channels == 32 ? ~0u : (1u << channels) - 1;
        const std::uint32_t armings[] = {all,
                                         1u << (channels - 1),
                                         0x55555555u & all,
                                         0xF0F0F0F0u & all,
                                         static_cast<std::uint32_t>(gen()) & all,
                                         0};
        for (std::size_t frames :
             {std::size_t{4096}, std::size_t{1027}, std::size_t{9}, std::size_t{0}}) {
            const std::size_t stride = static_cast<std::size_t>(channels) * 4;
            const auto src = test::randomSamples(frames * stride, 11 * channels);
            for (const std::uint32_t mask : armings) {
                // Unarmed channels keep an empty vector and a null destination, so they compare
                // equal below.
                std::vector<std::vector<std::uint8_t>> fast(channels), ref(channels);
                std::uint8_t* fast_dst[32] = {};
                std::uint8_t* ref_dst[32] = {};
                for (int c = 0; c < channels; ++c) {
                    if (((mask >> c) & 1u) == 0) continue;
                    fast[c].assign(frames * 3 + 1, 0xEE);
                    ref[c].assign(frames * 3 + 1, 0xEE);
                    fast_dst[c] = fast[c].data();
                    ref_dst[c] = ref[c].data();
                }
                pack24Channels(src.data(), stride, channels, frames, fast_dst);
                pack24ChannelsReference(src.data(), stride, channels, frames, ref_dst);
                for (int c = 0; c < channels; ++c) {
                    ASSERT_EQ(fast[c], ref[c])
                        << channels << " channels, " << frames << " frames, mask " << std::hex
                        << mask << ", " << std::dec << c;
                    // back() on an empty vector is undefined. For armed channels the guard byte is
                    // checked by itself, since an overrun made by both kernels alike would pass
                    // the comparison.
                    if (!fast[c].empty()) {
                        EXPECT_EQ(fast[c].back(), 0xEE);
                    }
                }
            }
        }
    }
}

TEST(Stereo16, TopSixteenBitsOfTwoChannelsPerFrame) {
    const int channels = 8;
    std::vector<std::int32_t> block(2048 * channels);
    // The fields don't overlap: frame 2047 shifted by 12 is 0x7FF000, below the channel's bits.
    // The top half is the channel, then the frame divided by 16, so frame 100 of channel 6 gives
    // 0x0606.
    for (int f = 0; f < 2048; ++f)
        for (int c = 0; c < channels; ++c) block[f * channels + c] = (c << 24) | (f << 12) | 0xAB;
    std::vector<std::uint8_t> out(8192);
    // Left is the higher channel, so output in channel order would fail.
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
