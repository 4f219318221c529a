#pragma once

// The per-sample kernels of the recording side: packing the armed channels of a
// half to 24 bits for their track files, and the two channels of the monitor
// stream. Captured samples are S32_LE with the audio in the top bits. The
// tests compare the packing with its plain loop (tests/reference/). The
// record meters use blockPeaks (common/meter_kernel.h).

#include <cstddef>
#include <cstdint>

#include "common/simd.h"

namespace quorvel {

// Packs frames frames of interleaved samples of channels channels (stride bytes
// from one frame to the next) to their top 24 bits: for each channel c below
// channels whose dst[c] is not null, 3 x frames bytes at dst[c], three bytes a
// sample, least significant first. The block is read once, frame after frame,
// whatever the number of channels packed.
void pack24Channels(const std::uint8_t* src, std::size_t stride, int channels, std::size_t frames,
                    std::uint8_t* const* dst);

// The monitor datagram: for each frame the top 16 bits of channel a, then of
// channel b, little-endian, four bytes per frame into out.
QUORVEL_ADVISORY_READ void stereo16(const std::uint8_t* block, std::size_t stride, int a, int b,
                                    std::size_t frames, std::uint8_t* out);

}  // namespace quorvel
