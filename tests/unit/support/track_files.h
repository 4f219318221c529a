#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::test {

// Writes a mono 24-bit WAV track file as the recorder leaves it: the 44-byte
// header (data length at byte 40, rate at 24) and samples 24-bit samples
// sample(k), least significant byte first.
void writeTrackFile(const std::string& path, std::uint32_t samples,
                    const std::function<std::int32_t(std::uint32_t)>& sample,
                    std::uint32_t rate = 48000);

// A 24-bit test sample that names its channel and position: channel c (from
// 0) in the top 8 bits, k modulo 2^16 below, sign-extended from bit 23.
std::int32_t trackSample(int channel, std::uint32_t k);

}  // namespace quorvel::test
