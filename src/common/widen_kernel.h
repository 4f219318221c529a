#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The widening of 24-bit samples into 32-bit words, shared by the multitrack
// player (track halves into the play ring) and the file player (24-bit WAV
// input), kept small and separate so that it can be measured and tuned on its
// own. Its plain form, which states what it must compute, is the tests'
// (tests/reference/).

// Widens samples 24-bit track samples (3 bytes each, least significant first) of
// each channel c below channels, from src[c], into 32-bit ring samples with the
// audio in bits 8 to 31 and bits 0 to 7 zero: sample k of channel c lands at
// dst + k * dst_step + 4 * c. A channel whose src[c] is null is written as
// zeros. The ring is written once, frame after frame, whatever the number of
// channels.
void widen24To32Channels(const std::uint8_t* const* src, int channels, std::size_t samples,
                         std::uint8_t* dst, std::size_t dst_step);
}  // namespace quorvel
