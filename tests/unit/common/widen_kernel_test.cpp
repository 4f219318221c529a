#include "common/widen_kernel.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reference_kernels.h"
#include "support/sample_data.h"

namespace quorvel {
namespace {

TEST(Widen24To32Channels, TrackBytesBecomeTheTopThreeBytesOfEachRingSample) {
    // Bytes least significant first: 0x123456, the negative 0xFFFF80, 1 and the
    // most negative value, repeated over 16 samples so that the vector path takes
    // them, into channels 0, 2 and 3 of frames of 5 slots; channel 1 has no
    // track, the fifth slot is beyond the channels widened.
    const std::uint8_t quad[12] = {0x56, 0x34, 0x12, 0x80, 0xFF, 0xFF,
                                   0x01, 0x00, 0x00, 0x00, 0x00, 0x80};
    const std::uint32_t expected[4] = {0x12345600u, 0xFFFF8000u, 0x00000100u, 0x80000000u};
    std::uint8_t track[60];
    for (int i = 0; i < 5; ++i) std::memcpy(track + 12 * i, quad, 12);
    std::vector<std::uint8_t> ring(16 * 20, 0xEE);
    const std::uint8_t* src[4] = {track, nullptr, track + 12, track};
    widen24To32Channels(src, 4, 16, ring.data(), 20);
    for (int k = 0; k < 16; ++k) {
        std::uint32_t v[5];
        std::memcpy(v, ring.data() + 20 * k, 20);
        EXPECT_EQ(v[0], expected[k % 4]) << k;
        EXPECT_EQ(v[1], 0u) << "no track: silence";
        EXPECT_EQ(v[2], expected[k % 4]) << k;
        EXPECT_EQ(v[3], expected[k % 4]) << k;
        EXPECT_EQ(v[4], 0xEEEEEEEEu) << "beyond the channels";
    }
}

TEST(Widen24To32Channels, MatchesTheReferenceForEveryChannelCountTrackSetAndStride) {
    // Channel counts on both sides of each group of four; the half-fill's runs
    // of whole blocks, and counts with a tail or below a tile; channels without
    // a track (no file, or after a short read); frames wider than the channels.
    // Whole frames on a 16-byte boundary take the streaming form on x86-64.
    std::mt19937 gen(9);
    for (int channels : {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 31, 32}) {
        const std::uint32_t all = channels == 32 ? ~0u : (1u << channels) - 1;
        const std::uint32_t with_track[] = {
            all, 0, 1u, all & ~1u, 0x33333333u & all, static_cast<std::uint32_t>(gen()) & all};
        for (std::size_t samples : {std::size_t{4096}, std::size_t{2052}, std::size_t{12}}) {
            for (int extra : {0, 1}) {
                const std::size_t step = static_cast<std::size_t>(channels + extra) * 4;
                for (const std::uint32_t mask : with_track) {
                    std::vector<std::vector<std::uint8_t>> tracks(channels);
                    const std::uint8_t* src[32] = {};
                    for (int c = 0; c < channels; ++c) {
                        if (((mask >> c) & 1u) == 0) continue;
                        tracks[c] = test::randomSamples(samples * 3, 17 * c + channels, 3);
                        src[c] = tracks[c].data();
                    }
                    // Ring blocks on a 16-byte boundary (the ring's), and off it.
                    for (std::size_t shift : {std::size_t{0}, std::size_t{4}}) {
                        std::vector<std::uint8_t> fast(samples * step + shift, 0xAA), ref(fast);
                        widen24To32Channels(src, channels, samples, fast.data() + shift, step);
                        widen24To32ChannelsReference(src, channels, samples, ref.data() + shift,
                                                     step);
                        ASSERT_EQ(fast, ref)
                            << channels << " channels, " << samples << " samples, step " << step
                            << ", shift " << shift << ", tracks " << std::hex << mask;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
