#pragma once

// The few vector operations the sample kernels need, on the compiler's generic
// vector types: GCC (12 or later) and clang lower them to SSE2 on x86-64 and to
// NEON on arm64, and to plain scalar code on a target without either. Where
// QUORVEL_HAVE_VECTORS is not defined (another compiler, or QUORVEL_NO_VECTORS
// given to try the fallback) the kernels use their plain loops.
//
// Loads and stores go through types that may alias anything and need no
// alignment, so the kernels read and write the rings and the file buffers in
// place, without memcpy (which the race detector would intercept in the advisory
// meter reads, see QUORVEL_ADVISORY_READ).

#include <cstdint>

// Reads of a block that another thread may be rewriting by design (the meters,
// the monitor stream): a torn block only affects one meter reading or one monitor
// datagram, so ThreadSanitizer is told not to watch them. Every helper such a
// read calls carries the attribute as well, so that it is inlined into the read
// and stays out of the detector too; nothing else does, so the detector watches
// every other access to the rings. The reads, the writers they may meet and why
// each meeting is harmless: docs/data-races.md.
#define QUORVEL_ADVISORY_READ __attribute__((no_sanitize("thread")))

#if !defined(QUORVEL_NO_VECTORS) && (defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12))
#define QUORVEL_HAVE_VECTORS 1

namespace quorvel::simd {

using u32x4 = std::uint32_t __attribute__((vector_size(16)));
using i16x8 = std::int16_t __attribute__((vector_size(16)));

namespace detail {
// Declared with typedef: clang keeps the vector's own alignment of 16 on an alias
// declaration with these attributes.
typedef std::uint32_t u32x4_any __attribute__((vector_size(16), aligned(1), may_alias));
typedef std::int16_t i16x8_any __attribute__((vector_size(16), aligned(1), may_alias));
}  // namespace detail

// For the packing and widening kernels, whose reads are ordered: watched.
inline u32x4 loadU32(const std::uint8_t* p) {
    return *reinterpret_cast<const detail::u32x4_any*>(p);
}
QUORVEL_ADVISORY_READ inline i16x8 loadI16(const std::uint8_t* p) {
    return *reinterpret_cast<const detail::i16x8_any*>(p);
}
inline void store(std::uint8_t* p, u32x4 v) {
    *reinterpret_cast<detail::u32x4_any*>(p) = v;
}

inline u32x4 splat(std::uint32_t v) {
    return u32x4{v, v, v, v};
}

// Lane-wise signed maximum (pmaxsw on SSE2, smax on NEON).
QUORVEL_ADVISORY_READ inline i16x8 max(i16x8 a, i16x8 b) {
    return a > b ? a : b;
}

// Rows a, b, c, d become columns: afterwards a holds lane 0 of each input, b
// lane 1, and so on.
inline void transpose(u32x4& a, u32x4& b, u32x4& c, u32x4& d) {
    const u32x4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const u32x4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const u32x4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const u32x4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

}  // namespace quorvel::simd

#endif

namespace quorvel::simd {

// How many of a block's channels the packing and widening kernels take four at
// a time (one vector a frame); the rest go one by one, and all of them where
// there are no vectors.
constexpr int groupedChannels(int channels) {
#ifdef QUORVEL_HAVE_VECTORS
    return channels & ~3;
#else
    return 0;
#endif
}

}  // namespace quorvel::simd
