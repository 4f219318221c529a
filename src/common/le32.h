#pragma once

#include <cstdint>
#include <cstring>

namespace quorvel {

// A 32-bit word of the rings or the track buffers at any address, in the
// machine's order (little-endian, as the device and the files store it).
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace quorvel
