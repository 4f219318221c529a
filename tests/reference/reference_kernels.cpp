/*
 * Computes peaks, 24-to-32-bit widening, 24-bit packing and stereo routing in the simplest way, as
 * a yardstick for faster forms. Each function works only on its arguments, keeps no state and
 * needs no set order of calls. Samples lie least significant byte first, so the top bytes of a
 * 32-bit slot are its last ones.
 */
#include "reference_kernels.h"

#include <cstring>

#include "common/settings.h"

namespace quorvel {

void blockPeaksReference(const std::uint8_t* block, std::size_t stride, int channels,
                         std::size_t frames, std::int16_t* peaks) {
    for (int c = 0; c < channels; ++c) {
        // The caller's value is the starting point, so the seed decides the result: samples of -5
        // and -2 give 0 from a seed of 0, but -2 from -32768.
        int peak = peaks[c];
        for (std::size_t f = 0; f < frames; ++f) {
            std::int32_t sample;
            std::memcpy(&sample, block + f * stride + 4 * c, 4);
            const int v = static_cast<std::int16_t>(sample >> 16);
            if (v > peak) peak = v;
        }
        peaks[c] = static_cast<std::int16_t>(peak);
    }
}

void widen24To32ChannelsReference(const std::uint8_t* const* src, int channels, std::size_t samples,
                                  std::uint8_t* dst, std::size_t dst_step) {
    for (int c = 0; c < channels; ++c) {
        const std::uint8_t* in = src[c];
        for (std::size_t k = 0; k < samples; ++k) {
            std::uint8_t* out = dst + k * dst_step + 4 * c;
            // The zero goes lowest, so 0x123456 becomes 0x12345600 and keeps its sign.
            out[0] = 0;
            out[1] = in ? in[3 * k] : 0;
            out[2] = in ? in[3 * k + 1] : 0;
            out[3] = in ? in[3 * k + 2] : 0;
        }
    }
}

void pack24ChannelsReference(const std::uint8_t* src, std::size_t stride, int channels,
                             std::size_t frames, std::uint8_t* const* dst) {
    for (int c = 0; c < channels; ++c) {
        if (dst[c] == nullptr) continue;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint8_t* s = src + f * stride + 4 * c;
            dst[c][3 * f] = s[1];
            dst[c][3 * f + 1] = s[2];
            dst[c][3 * f + 2] = s[3];
        }
    }
}

void routeBlockReference(const std::int32_t* stereo, std::uint8_t* block, int channels, int left,
                         int right) {
    const std::size_t frame_bytes = 4 * static_cast<std::size_t>(channels);
    for (int k = 0; k < kBlockFrames; ++k) {
        std::uint8_t* frame = block + frame_bytes * static_cast<std::size_t>(k);
        for (int c = 0; c < channels; ++c) {
            std::int32_t v = 0;
            if (stereo != nullptr) {
                // Left is tested first, so when left equals right that channel gets the left
                // sample alone.
                if (c == left)
                    v = stereo[2 * k];
                else if (c == right)
                    v = stereo[2 * k + 1];
            }
            std::memcpy(frame + 4 * c, &v, 4);
        }
    }
}

}  // namespace quorvel
