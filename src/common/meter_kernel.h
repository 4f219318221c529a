#pragma once

// The meter pass shared by the record meters (the monitor stream, over the newest
// capture block) and the play meters (over the block written last).

#include <cstddef>
#include <cstdint>

#include "common/simd.h"

namespace quorvel {

// Raises peaks[c], for each c below channels, to the highest upper half (bits 16
// to 31, signed) of channel c's samples in frames frames of interleaved 32-bit
// samples, stride bytes from one frame to the next. Seeded with 0 it gives the
// positive peak (0 when every sample is below zero); seeded with -32768 the
// plain maximum.
QUORVEL_ADVISORY_READ void blockPeaks(const std::uint8_t* block, std::size_t stride, int channels,
                                      std::size_t frames, std::int16_t* peaks);

}  // namespace quorvel
