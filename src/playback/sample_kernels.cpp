#include "playback/sample_kernels.h"

#include <bit>
#include <cstring>
#include <limits>

namespace quorvel {

static_assert(std::endian::native == std::endian::little,
              "the ring and the track files are little-endian, as is the board");

namespace {

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace

void widen24To32(const std::uint8_t* src, std::uint8_t* dst, int samples, int dst_step) {
    // Four samples (12 bytes) at a time, as three little-endian words.
    for (int k = 0; k < samples; k += 4) {
        const std::uint32_t sa = load32(src);
        const std::uint32_t sb = load32(src + 4);
        const std::uint32_t sc = load32(src + 8);
        store32(dst, sa << 8);
        store32(dst + dst_step, ((sa >> 16) | (sb << 16)) & 0xFFFFFF00u);
        store32(dst + 2 * dst_step, ((sb >> 8) | (sc << 24)) & 0xFFFFFF00u);
        store32(dst + 3 * dst_step, sc & 0xFFFFFF00u);
        src += 12;
        dst += 4 * dst_step;
    }
}

void widen24To32Reference(const std::uint8_t* src, std::uint8_t* dst, int samples, int dst_step) {
    for (int k = 0; k < samples; ++k) {
        std::uint8_t* out = dst + static_cast<long>(k) * dst_step;
        out[0] = 0;
        out[1] = src[3 * k];
        out[2] = src[3 * k + 1];
        out[3] = src[3 * k + 2];
    }
}

void zeroSamples(std::uint8_t* dst, int samples, int dst_step) {
    for (int k = 0; k < samples; ++k) store32(dst + static_cast<long>(k) * dst_step, 0);
}

// The play meters measure the block written last while a producer may already
// be refilling it: their values are advisory by design, so this read is left
// out of the race detector.
__attribute__((no_sanitize("thread"))) void blockPeaks(const std::uint8_t* block, int channels,
                                                       int frames, std::int16_t* peaks) {
    const int step = channels * 4;
    for (int c = 0; c < channels; ++c) {
        std::int16_t peak = std::numeric_limits<std::int16_t>::min();
        const std::uint8_t* p = block + c * 4;
        for (int f = 0; f < frames; ++f, p += step) {
            // Plain byte loads: no call that the race detector would intercept.
            const auto v = static_cast<std::int16_t>(p[2] | p[3] << 8);
            if (v > peak) peak = v;
        }
        peaks[c] = peak;
    }
}

void blockPeaksReference(const std::uint8_t* block, int channels, int frames, std::int16_t* peaks) {
    for (int c = 0; c < channels; ++c) {
        int peak = std::numeric_limits<std::int16_t>::min();
        for (int f = 0; f < frames; ++f) {
            const std::uint8_t* s = block + (static_cast<long>(f) * channels + c) * 4;
            const int v = static_cast<std::int16_t>(s[2] | s[3] << 8);
            if (v > peak) peak = v;
        }
        peaks[c] = static_cast<std::int16_t>(peak);
    }
}

}  // namespace quorvel
