#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/little_endian.h"

namespace quorvel {

// A byte table that one thread rewrites while others copy it (names, list
// entries, the media path). Every byte is a relaxed atomic, so a reader may see
// part of an old and part of a new name, but never a torn byte or a data race.
template <std::size_t N>
class SharedBytes {
  public:
    static constexpr std::size_t size() { return N; }

    std::uint8_t get(std::size_t i) const { return b_[i].load(std::memory_order_relaxed); }
    void set(std::size_t i, std::uint8_t v) { b_[i].store(v, std::memory_order_relaxed); }

    void read(std::size_t offset, void* dst, std::size_t n) const {
        auto* d = static_cast<std::uint8_t*>(dst);
        for (std::size_t i = 0; i < n; ++i) d[i] = get(offset + i);
    }
    void write(std::size_t offset, const void* src, std::size_t n) {
        const auto* s = static_cast<const std::uint8_t*>(src);
        for (std::size_t i = 0; i < n; ++i) set(offset + i, s[i]);
    }
    void fill(std::size_t offset, std::uint8_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) set(offset + i, v);
    }

    // A little-endian word, byte by byte.
    std::uint32_t getU32(std::size_t offset) const {
        std::uint8_t b[4];
        read(offset, b, 4);
        return loadLe32(b);
    }
    void setU32(std::size_t offset, std::uint32_t v) {
        std::uint8_t b[4];
        storeLe32(b, v);
        write(offset, b, 4);
    }

    // Copies the zero-terminated text at offset, at most cap - 1 bytes and never
    // past limit bytes of the field, into dst and terminates it. Returns its length.
    std::size_t readString(std::size_t offset, std::size_t limit, char* dst,
                           std::size_t cap) const {
        std::size_t n = 0;
        while (n + 1 < cap && n < limit) {
            const std::uint8_t c = get(offset + n);
            if (c == 0) break;
            dst[n++] = static_cast<char>(c);
        }
        dst[n] = '\0';
        return n;
    }
    // Stores text and its terminator at offset, cut to limit - 1 characters.
    void writeString(std::size_t offset, std::size_t limit, const char* text) {
        std::size_t n = std::strlen(text);
        if (n + 1 > limit) n = limit - 1;
        write(offset, text, n);
        set(offset + n, 0);
    }

  private:
    std::atomic<std::uint8_t> b_[N] = {};
};

}  // namespace quorvel
