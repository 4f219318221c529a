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

// A 24-bit test sample that names its channel and position: c + 1 (c counted
// from 0) in the top 6 bits, k modulo 2^18 below, sign-extended from bit 23.
std::int32_t trackSample(int channel, std::uint32_t k);

}  // namespace quorvel::test
