#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::test {

// bytes bytes of random audio for the kernel tests: random 32-bit samples with
// edge values mixed in at random places (full scale, -1, the most negative
// value, 0, 0x80 in every or in the low byte, one least significant bit), so
// that sign handling, byte order and masks are all exercised. sample_bytes 4 for
// ring samples, 3 for packed 24-bit track samples (the top three bytes of each
// edge value).
std::vector<std::uint8_t> randomSamples(std::size_t bytes, unsigned seed, int sample_bytes = 4);

}  // namespace quorvel::test
