/*
 * Fills a buffer from a seeded generator, then overwrites about a third of its samples with edge
 * values. The same arguments give the same bytes again.
 */
#include "support/sample_data.h"

#include <cstring>
#include <random>

namespace quorvel::test {

std::vector<std::uint8_t> randomSamples(std::size_t bytes, unsigned seed, int sample_bytes) {
    static constexpr std::uint32_t kEdges[] = {0x7FFFFFFFu, 0x7FFFFF00u, 0xFFFFFFFFu, 0x80000000u,
                                               0x00000000u, 0x80808080u, 0x00000080u, 0x7FFF0080u,
                                               0xFFFF8080u, 0x00000100u, 0x00010000u, 0xFF800000u,
                                               0x80FFFFFFu, 0x0000FFFFu, 0x12345678u};
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(bytes);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    // Every sample may become an edge value.
    const auto n = static_cast<std::size_t>(sample_bytes);
    // Leftover bytes too few for a whole sample stay random.
    for (std::size_t i = 0; i + n <= bytes; i += n) {
        if (gen() % 3 != 0) continue;
        const std::uint32_t edge = kEdges[gen() % std::size(kEdges)];
        std::uint8_t le[4];
        std::memcpy(le, &edge, 4);
        // Skips the low bytes on a little-endian host: with n = 3, 0x7FFFFF00 is stored as FF FF
        // 7F.
        std::memcpy(v.data() + i, le + 4 - n, n);
    }
    return v;
}

}  // namespace quorvel::test
