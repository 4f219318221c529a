#pragma once

#include <cstddef>

namespace quorvel::protocol {

// The length of the well-formed UTF-8 sequence at b[i] (of n bytes), 0 when
// there is none: the names on a stick come as their owner's tools wrote them,
// and the clients replace what is not UTF-8 before they show or send it.
inline std::size_t utf8Length(const unsigned char* b, std::size_t i, std::size_t n) {
    const unsigned char c = b[i];
    if (c < 0x80) return 1;
    const std::size_t len = c > 0xF4 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((b[i + k] & 0xC0) != 0x80) return 0;
    const unsigned second = b[i + 1];
    if (len == 3 && ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F))) return 0;
    if (len == 4 && ((c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))) return 0;
    return len;
}

// U+FFFD, which stands in for a byte that begins no UTF-8 sequence.
inline constexpr char kUtf8Replacement[] = "\xEF\xBF\xBD";

}  // namespace quorvel::protocol
