#include "record/sample_kernels.h"

#include <bit>
#include <cstring>

namespace quorvel {

static_assert(std::endian::native == std::endian::little,
              "the packing works on little-endian words, as the device and the files store them");

namespace {

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

// The top 16 bits of the sample at p, read byte by byte (see QUORVEL_ADVISORY_READ).
QUORVEL_ADVISORY_READ inline std::int16_t top16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | (p[3] << 8)));
}

}  // namespace

void pack24(const std::uint8_t* src, std::size_t stride, std::size_t frames, std::uint8_t* dst) {
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        const std::uint32_t s0 = load32(src);
        const std::uint32_t s1 = load32(src + stride);
        const std::uint32_t s2 = load32(src + 2 * stride);
        const std::uint32_t s3 = load32(src + 3 * stride);
        // s0.b1 s0.b2 s0.b3 s1.b1 | s1.b2 s1.b3 s2.b1 s2.b2 | s2.b3 s3.b1 s3.b2 s3.b3
        store32(dst, (s0 >> 8) | (s1 & 0x0000FF00u) << 16);
        store32(dst + 4, (s1 >> 16) | (s2 & 0x00FFFF00u) << 8);
        store32(dst + 8, (s2 >> 24) | (s3 & 0xFFFFFF00u));
        src += 4 * stride;
        dst += 12;
    }
    pack24Reference(src, stride, frames - f, dst);
}

void pack24Reference(const std::uint8_t* src, std::size_t stride, std::size_t frames,
                     std::uint8_t* dst) {
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* s = src + f * stride;
        dst[3 * f] = s[1];
        dst[3 * f + 1] = s[2];
        dst[3 * f + 2] = s[3];
    }
}

void blockPeaks(const std::uint8_t* block, std::size_t stride, int channels, std::size_t frames,
                std::int16_t* peaks) {
    std::int16_t peak[32] = {};
    if (channels > 32) channels = 32;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = block + f * stride;
        for (int c = 0; c < channels; ++c) {
            const std::int16_t v = top16(frame + 4 * c);
            if (v > peak[c]) peak[c] = v;
        }
    }
    for (int c = 0; c < channels; ++c) peaks[c] = peak[c];
}

void blockPeaksReference(const std::uint8_t* block, std::size_t stride, int channels,
                         std::size_t frames, std::int16_t* peaks) {
    for (int c = 0; c < channels; ++c) {
        std::int16_t peak = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            std::int32_t sample;
            std::memcpy(&sample, block + f * stride + 4 * c, 4);
            const auto v = static_cast<std::int16_t>(sample >> 16);
            if (v > peak) peak = v;
        }
        peaks[c] = peak;
    }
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
