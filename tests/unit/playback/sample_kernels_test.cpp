/*
 * Checks the sample kernels on raw byte buffers in two ways: against values worked out by hand,
 * and against plain reference loops fed the same pseudo-random bytes. Destination buffers are
 * filled with a marker byte first, so a write into a neighbouring channel shows up as a changed
 * byte. The generators have fixed seeds, so a failure repeats with the same data.
 */
#include "playback/sample_kernels.h"

#include "common/settings.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Widen24To32, TrackBytesBecomeTheTopThreeBytesOfEachRingSample) {
    // Bytes least significant first: 0x123456 and the negative 0xFFFF80.
    const std::uint8_t src[12] = {0x56, 0x34, 0x12, 0x80, 0xFF, 0xFF,
                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x80};
    std::uint8_t dst[4 * 8];
    // The marker also proves that the low byte is written: 0x123456 must become 0x12345600, not
    // 0x123456EE.
    std::memset(dst, 0xEE, sizeof dst);
    widen24To32(src, dst, 4, 8);  // every other 32-bit slot: a two-channel frame
    const std::uint32_t expected[4] = {0x12345600u, 0xFFFF8000u, 0x00000100u, 0x80000000u};
    for (int k = 0; k < 4; ++k) {
        std::uint32_t v;
        std::memcpy(&v, dst + 8 * k, 4);
        EXPECT_EQ(v, expected[k]) << k;
        std::uint32_t untouched;
        std::memcpy(&untouched, dst + 8 * k + 4, 4);
        EXPECT_EQ(untouched, 0xEEEEEEEEu) << "the other channel";
    }
}

TEST(Widen24To32, MatchesTheReferenceLoopForEveryStride) {
    std::mt19937 rng(7);
    const int samples = 2048;
    std::vector<std::uint8_t> src(samples * 3);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    for (int channels : {1, 2, 16, 32}) {
        const int step = channels * 4;
        std::vector<std::uint8_t> fast(samples * step, 0xAA), slow(samples * step, 0xAA);
        // Starting at the last channel makes the final sample end exactly at the end of the
        // vector, so a kernel that writes wider than its sample would run past it.
        widen24To32(src.data(), fast.data() + 4 * (channels - 1), samples, step);
        widen24To32Reference(src.data(), slow.data() + 4 * (channels - 1), samples, step);
        EXPECT_EQ(fast, slow) << channels;
    }
}

TEST(ZeroSamples, ClearsOneChannelOnly) {
    std::vector<std::uint8_t> block(16 * 3, 0x77);
    zeroSamples(block.data() + 4, 4, 12);
    // Four frames of 12 bytes: only bytes 4 to 7 of each, the middle of three channels, may
    // change.
    for (int i = 0; i < 48; ++i) EXPECT_EQ(block[i], (i % 12 >= 4 && i % 12 < 8) ? 0 : 0x77) << i;
}

TEST(BlockPeaks, HighestUpperHalfPerChannelMatchingTheReferenceLoop) {
    std::mt19937 rng(11);
    for (int channels : {1, 16, 32}) {
        std::vector<std::uint8_t> block(kBlockFrames * channels * 4);
        for (auto& b : block) b = static_cast<std::uint8_t>(rng());
        std::int16_t fast[kMaxChannels], slow[kMaxChannels];
        blockPeaks(block.data(), channels, kBlockFrames, fast);
        blockPeaksReference(block.data(), channels, kBlockFrames, slow);
        // Entries from channels upwards are never set, so they are not compared.
        for (int c = 0; c < channels; ++c) EXPECT_EQ(fast[c], slow[c]) << channels << " " << c;
    }
    // Negative samples only: the peak is the least negative one.
    std::vector<std::uint8_t> negative(kBlockFrames * 4);
    for (int f = 0; f < kBlockFrames; ++f) {
        // Frame 0 holds -131072, whose upper half is -2, and later frames go lower. A peak search
        // starting from 0 would wrongly give 0.
        const std::int32_t v = -(f + 2) * 65536;
        std::memcpy(negative.data() + 4 * f, &v, 4);
    }
    std::int16_t peak;
    blockPeaks(negative.data(), 1, kBlockFrames, &peak);
    EXPECT_EQ(peak, -2);
}

}  // namespace
}  // namespace quorvel
