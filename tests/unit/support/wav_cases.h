#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wav.h"

namespace quorvel::test {

// Media WAV files as common tools write them, and as damaged or hostile ones
// come: one table for the chunk reader, the length probe and the file player,
// which must agree on every one.
struct WavCase {
    const char* what;
    std::string bytes;  // the whole file
    WavProblem problem;
    // What a playable file plays.
    WavFormat format;
    std::uint64_t data_at = 0;
    std::uint64_t frames = 0;
};

// Every case; a playable file holds `seconds` of audio at its rate (refused
// ones a few frames, whatever their header says).
std::vector<WavCase> wavCases(double seconds);

// Sample c of frame i in the table's files, in the file's bits: never 0, and
// different from frame to frame and from channel to channel.
std::int32_t wavCaseSample(std::uint64_t i, int c, int bits);

}  // namespace quorvel::test
