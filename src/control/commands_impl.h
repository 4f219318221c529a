/*
 * Walks one cursor through the text, past a literal and then a number each round.
 */
#pragma once

#include <cstring>

#include "protocol/strings.h"

namespace quorvel {

template <typename Store>
int matchPattern(const char* text, const char* const* literals, int count, Store store) {
    const char* p = text;
    for (int k = 0; k < count; ++k) {
        const std::size_t len = std::strlen(literals[k]);
        if (std::strncmp(p, literals[k], len) != 0) return k;
        p += len;
        int value = 0;
        const std::size_t used = scanInt(p, value);
        // The k numbers already handed to store() are not taken back.
        if (used == 0) return k;
        store(k, value);
        p += used;
    }
    // Text after the last number is not looked at.
    return count;
}

}  // namespace quorvel
