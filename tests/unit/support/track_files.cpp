/*
 * Builds a mono 24-bit PCM WAV file in memory, header first and samples after, then writes it in
 * one call. Header fields go through two little-endian helpers, so the bytes do not depend on the
 * machine's byte order. A separate generator makes sample values that tell a test which channel
 * and position they came from.
 */
#include "support/track_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quorvel::test {

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

void writeTrackFile(const std::string& path, std::uint32_t samples,
                    const std::function<std::int32_t(std::uint32_t)>& sample, std::uint32_t rate) {
    std::vector<std::uint8_t> bytes(44 + static_cast<std::size_t>(samples) * 3);
    std::uint8_t* h = bytes.data();
    std::copy_n("RIFF", 4, h);
    // RIFF counts the bytes after this field: 44 - 8 = 36 of header, plus the samples.
    putU32(h + 4, 36 + samples * 3);
    std::copy_n("WAVEfmt ", 8, h + 8);
    putU32(h + 16, 16);
    putU16(h + 20, 1);
    putU16(h + 22, 1);
    putU32(h + 24, rate);
    putU32(h + 28, rate * 3);
    putU16(h + 32, 3);
    putU16(h + 34, 24);
    std::copy_n("data", 4, h + 36);
    putU32(h + 40, samples * 3);
    std::uint8_t* d = h + 44;
    for (std::uint32_t k = 0; k < samples; ++k, d += 3) {
        // Unsigned shifts keep the two's complement bits: -1 is stored as FF FF FF.
        const auto v = static_cast<std::uint32_t>(sample(k));
        d[0] = static_cast<std::uint8_t>(v);
        d[1] = static_cast<std::uint8_t>(v >> 8);
        d[2] = static_cast<std::uint8_t>(v >> 16);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Channel 0 at k = 5 gives 1 << 18 | 5 = 262149; channel 31 at k = 0 gives 0x800000, which becomes
// -8388608.
std::int32_t trackSample(int channel, std::uint32_t k) {
    const std::uint32_t raw =
        (static_cast<std::uint32_t>(channel + 1) & 0x3F) << 18 | (k & 0x3FFFF);
    // Sign-extend the 24-bit value: channel 31 gives negative samples.
    return static_cast<std::int32_t>(raw << 8) >> 8;
}

}  // namespace quorvel::test
