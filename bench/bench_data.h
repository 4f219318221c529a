#pragma once

// The data the kernel benchmarks and the instruction-count driver work on:
// 32-channel ring frames and the same random bytes in every run.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "common/settings.h"

namespace quorvel::bench {

// One frame of the 32-channel ring, one half and one block of it.
constexpr std::size_t kStride = kMaxChannels * kSampleBytes;
constexpr std::size_t kRingHalfFrames = static_cast<std::size_t>(kHalfBlocks) * kBlockFrames;
constexpr std::size_t kRingHalfBytes = static_cast<std::size_t>(kHalfBlocks) * kMaxBlockBytes;

inline std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace quorvel::bench
