#pragma once

#include <cstdint>

namespace quorvel {

// The per-block arithmetic of the play ring, kept small and separate so that it
// can be measured and tuned on its own. Each kernel has a plain reference loop
// beside it that states what it must compute.

// Widens samples 24-bit track samples (3 bytes each, least significant first)
// into 32-bit ring samples with the audio in bits 8 to 31 and bits 0 to 7 zero.
// Sample k lands at dst + k * dst_step. samples is a multiple of 4.
void widen24To32(const std::uint8_t* src, std::uint8_t* dst, int samples, int dst_step);
void widen24To32Reference(const std::uint8_t* src, std::uint8_t* dst, int samples, int dst_step);

// Writes 0 into samples 32-bit ring samples at dst, dst + dst_step, ...
void zeroSamples(std::uint8_t* dst, int samples, int dst_step);

// The highest upper half (bits 16 to 31, signed) of each channel's samples in a
// block of frames frames of channels interleaved 32-bit samples, into peaks[c]
// for c below channels. A channel whose samples are all negative gives a
// negative peak.
void blockPeaks(const std::uint8_t* block, int channels, int frames, std::int16_t* peaks);
void blockPeaksReference(const std::uint8_t* block, int channels, int frames, std::int16_t* peaks);

}  // namespace quorvel
