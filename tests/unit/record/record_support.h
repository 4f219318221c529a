#pragma once

// Shared by the recording tests: a recognisable capture pattern, the ring, and
// reading back what a thread printed or wrote.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/engine_state.h"

namespace quorvel::test {

// The captured sample of channel c in the g-th frame since capture began: the
// frame number (modulo 2^19) in the top 19 bits, the channel below it, and a
// low byte that the track files drop.
inline std::int32_t patternSample(long g, int c) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(g) & 0x7FFFFu) << 13 |
                                     static_cast<std::uint32_t>(c) << 8 | 0x5Au);
}

// The 24-bit value a track file holds for that sample.
inline std::uint32_t patternTrackValue(long g, int c) {
    return static_cast<std::uint32_t>(patternSample(g, c)) >> 8;
}

// Fills one block of the pattern: block number n, channels per frame.
inline void fillPatternBlock(std::uint8_t* dst, long n, int channels, unsigned long frames = 2048) {
    for (unsigned long f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const std::int32_t v = patternSample(n * 2048 + static_cast<long>(f), c);
            std::memcpy(
                dst +
                    (f * static_cast<unsigned long>(channels) + static_cast<unsigned long>(c)) * 4,
                &v, 4);
        }
}

// The capture ring and its geometry for channels, as the capture engine leaves
// them after an open.
inline void allocateRing(EngineState& s, int channels = 32) {
    s.buffer.allocate(kRingBytes);
    s.rec_geometry.store(DeviceGeometry::of(channels));
}

// Runs f with standard output captured; returns the printed lines.
template <class F>
std::vector<std::string> printedLines(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    std::istringstream in(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

inline std::uint32_t le24(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
                                      static_cast<std::uint8_t>(bytes[at + 2]) << 16);
}

}  // namespace quorvel::test
