#include "record/sample_kernels.h"

#include <bit>

#include "common/simd.h"
#include "protocol/little_endian.h"

namespace quorvel {

static_assert(std::endian::native == std::endian::little,
              "the packing works on little-endian words, as the device and the files store them");

namespace {

// Frames per tile: a tile of 32 channels is 2 KiB of the ring, read from memory
// once and then packed group by group from the first-level cache.
constexpr std::size_t kTileFrames = 16;

// One channel, frames a multiple of 4: four samples become three 32-bit words,
// s0.b1 s0.b2 s0.b3 s1.b1 | s1.b2 s1.b3 s2.b1 s2.b2 | s2.b3 s3.b1 s3.b2 s3.b3.
void packChannel(const std::uint8_t* src, std::size_t stride, std::size_t frames,
                 std::uint8_t* dst) {
    for (std::size_t f = 0; f < frames; f += 4) {
        const std::uint32_t s0 = loadLe32(src);
        const std::uint32_t s1 = loadLe32(src + stride);
        const std::uint32_t s2 = loadLe32(src + 2 * stride);
        const std::uint32_t s3 = loadLe32(src + 3 * stride);
        storeLe32(dst, (s0 >> 8) | (s1 >> 8) << 24);
        storeLe32(dst + 4, (s1 >> 16) | (s2 >> 8) << 16);
        storeLe32(dst + 8, (s2 >> 24) | (s3 & 0xFFFFFF00u));
        src += 4 * stride;
        dst += 12;
    }
}

// One channel byte by byte, frames first to frames - 1: the plain form.
void packBytes(const std::uint8_t* src, std::size_t stride, std::size_t first, std::size_t frames,
               std::uint8_t* dst) {
    for (std::size_t f = first; f < frames; ++f) {
        const std::uint8_t* s = src + f * stride;
        dst[3 * f] = s[1];
        dst[3 * f + 1] = s[2];
        dst[3 * f + 2] = s[3];
    }
}

#ifdef QUORVEL_HAVE_VECTORS
using simd::u32x4;

// Four channels (one 16-byte load a frame) over one tile: the same three words
// per four samples, computed for the four channels side by side, then turned
// from one vector per word into one vector per channel and stored as 48 bytes of
// each channel's output.
void packGroup(const std::uint8_t* src, std::size_t stride, std::uint8_t* const* dst,
               std::size_t offset) {
    const u32x4 top24 = simd::splat(0xFFFFFF00u);
    u32x4 w[12];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const u32x4 s0 = simd::loadU32(src);
        const u32x4 s1 = simd::loadU32(src + stride);
        const u32x4 s2 = simd::loadU32(src + 2 * stride);
        const u32x4 s3 = simd::loadU32(src + 3 * stride);
        w[3 * q] = (s0 >> 8) | (s1 >> 8) << 24;
        w[3 * q + 1] = (s1 >> 16) | (s2 >> 8) << 16;
        w[3 * q + 2] = (s2 >> 24) | (s3 & top24);
        src += 4 * stride;
    }
    simd::transpose(w[0], w[1], w[2], w[3]);
    simd::transpose(w[4], w[5], w[6], w[7]);
    simd::transpose(w[8], w[9], w[10], w[11]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        if (dst[j] == nullptr) continue;
        std::uint8_t* out = dst[j] + offset;
        simd::store(out, w[j]);
        simd::store(out + 16, w[4 + j]);
        simd::store(out + 32, w[8 + j]);
    }
}
#endif

}  // namespace

void pack24Channels(const std::uint8_t* src, std::size_t stride, int channels, std::size_t frames,
                    std::uint8_t* const* dst) {
    if (channels <= 0) return;
    const int grouped = simd::groupedChannels(channels);
    std::size_t f = 0;
    for (; f + kTileFrames <= frames; f += kTileFrames) {
        const std::uint8_t* tile = src + f * stride;
#ifdef QUORVEL_HAVE_VECTORS
        for (int c = 0; c < grouped; c += 4)
            if (dst[c] || dst[c + 1] || dst[c + 2] || dst[c + 3])
                packGroup(tile + 4 * c, stride, dst + c, 3 * f);
#endif
        for (int c = grouped; c < channels; ++c)
            if (dst[c] != nullptr) packChannel(tile + 4 * c, stride, kTileFrames, dst[c] + 3 * f);
    }
    // The last frames, fewer than a tile.
    for (int c = 0; c < channels; ++c)
        if (dst[c] != nullptr) packBytes(src + 4 * c, stride, f, frames, dst[c]);
}

void stereo16(const std::uint8_t* block, std::size_t stride, int a, int b, std::size_t frames,
              std::uint8_t* out) {
    const std::uint8_t* left = block + 4 * a + 2;
    const std::uint8_t* right = block + 4 * b + 2;
    for (std::size_t f = 0; f < frames; ++f) {
        out[4 * f] = left[f * stride];
        out[4 * f + 1] = left[f * stride + 1];
        out[4 * f + 2] = right[f * stride];
        out[4 * f + 3] = right[f * stride + 1];
    }
}

}  // namespace quorvel
