#pragma once

// The per-sample kernels of the recording side: packing a channel to 24 bits for
// its track file, the record meter pass, and the two channels of the monitor
// stream. Captured samples are S32_LE with the audio in the top bits. Each fast
// kernel has its plain loop beside it, which the tests compare it with.

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Reads of the newest capture slot by the monitor stream. When the recorder
// lags, the capture engine keeps rewriting the slot of a dropped block, possibly
// while these reads run; a torn block only affects one meter reading or one
// monitor datagram, so ThreadSanitizer is told not to watch them. The kernels
// read bytes, never call memcpy, so nothing intercepted sits inside them.
#define QUORVEL_ADVISORY_READ __attribute__((no_sanitize("thread")))

// Packs frames samples, one every stride bytes from src, to their top 24 bits:
// three bytes each, least significant first, into dst (3 x frames bytes). Four
// samples become three 32-bit words at a time.
void pack24(const std::uint8_t* src, std::size_t stride, std::size_t frames, std::uint8_t* dst);
void pack24Reference(const std::uint8_t* src, std::size_t stride, std::size_t frames,
                     std::uint8_t* dst);

// The positive peak of the top 16 bits of each of the first channels samples of
// frames frames (frames stride bytes apart) into peaks[0..channels): 0 when
// every sample is below zero.
QUORVEL_ADVISORY_READ void blockPeaks(const std::uint8_t* block, std::size_t stride, int channels,
                                      std::size_t frames, std::int16_t* peaks);
void blockPeaksReference(const std::uint8_t* block, std::size_t stride, int channels,
                         std::size_t frames, std::int16_t* peaks);

// The monitor datagram: for each frame the top 16 bits of channel a, then of
// channel b, little-endian, four bytes per frame into out.
QUORVEL_ADVISORY_READ void stereo16(const std::uint8_t* block, std::size_t stride, int a, int b,
                                    std::size_t frames, std::uint8_t* out);

}  // namespace quorvel
