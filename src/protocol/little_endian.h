#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvel {

// Little-endian words at any address: the order of the device's samples, the
// track and media files, the status reply and the list entries. On a
// little-endian machine (the board, and every host the kernels are built for)
// each is one plain load or store.
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
}

inline std::uint16_t loadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// A byte that carries the low 8 bits of a signed value (-1 as 0xFF), as that value.
inline int signedByte(std::uint8_t b) {
    return b < 0x80 ? b : b - 0x100;
}

inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace quorvel
