#pragma once

// The capture pattern of the virtual interface, for the plugin that writes it and for the
// tests that read it back from recordings.
//
// Every S32_LE sample names its channel and its frame:
//
//   bits 31..27  channel mod 32
//   bits 26..8   frame counter mod 2^19
//   bits  7..0   channel mod 256
//
// The service keeps the top 24 bits in its WAV files, so a recording still tells the
// channel and the frame of every sample; the top 16 bits (meters, monitor stream) still
// tell the channel.
//
// The frame counter counts the capture frames the interface has delivered in this process,
// from the first capture open on. It goes on across closes and re-opens, xruns and failed
// transfers lose no frames, so any jump of the counter in a recording is a gap made by the
// client, and a re-opened device continues where the last one stopped. A new process starts
// again at 0.

#include <cstdint>

namespace quorvel::vif {

inline constexpr unsigned kPatternChannelShift = 27;
inline constexpr unsigned kPatternFrameShift = 8;
inline constexpr std::uint32_t kPatternFrameModulus = 1u << 19;
inline constexpr std::uint32_t kPatternFrameMask = kPatternFrameModulus - 1;

constexpr std::int32_t patternSample(unsigned channel, std::uint64_t frame) {
    const std::uint32_t bits =
        ((channel & 31u) << kPatternChannelShift) |
        ((static_cast<std::uint32_t>(frame) & kPatternFrameMask) << kPatternFrameShift) |
        (channel & 0xffu);
    return static_cast<std::int32_t>(bits);
}

// Channel mod 32, from the top bits alone: valid for full, 24-bit and 16-bit samples.
constexpr unsigned patternChannel(std::int32_t sample) {
    return static_cast<std::uint32_t>(sample) >> kPatternChannelShift;
}

// Frame counter mod 2^19: valid for full and 24-bit samples.
constexpr std::uint32_t patternFrame(std::int32_t sample) {
    return (static_cast<std::uint32_t>(sample) >> kPatternFrameShift) & kPatternFrameMask;
}

// Channel mod 256: valid for full samples only.
constexpr unsigned patternChannelLowByte(std::int32_t sample) {
    return static_cast<std::uint32_t>(sample) & 0xffu;
}

// The frame counter `frames` frames after `frame`.
constexpr std::uint32_t patternFrameAfter(std::uint32_t frame, std::uint64_t frames) {
    return static_cast<std::uint32_t>((frame + frames) & kPatternFrameMask);
}

}  // namespace quorvel::vif
