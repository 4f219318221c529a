#include "common/widen_kernel.h"

#include <bit>

#include "common/simd.h"
#include "protocol/little_endian.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel {

static_assert(std::endian::native == std::endian::little,
              "the ring and the track files are little-endian, as is the board");

namespace {

// Samples per tile: a tile of 32 channels is 2 KiB of the ring, written once,
// group of channels by group, while its lines sit in the first-level cache.
constexpr std::size_t kTileSamples = 16;

// One channel, samples a multiple of 4: four samples (12 bytes) at a time, as
// three little-endian words sa, sb, sc.
void widenChannel(const std::uint8_t* src, std::size_t samples, std::uint8_t* dst,
                  std::size_t step) {
    for (std::size_t k = 0; k < samples; k += 4) {
        const std::uint32_t sa = loadLe32(src);
        const std::uint32_t sb = loadLe32(src + 4);
        const std::uint32_t sc = loadLe32(src + 8);
        storeLe32(dst, sa << 8);
        storeLe32(dst + step, ((sa >> 16) | (sb << 16)) & 0xFFFFFF00u);
        storeLe32(dst + 2 * step, ((sb >> 8) | (sc << 24)) & 0xFFFFFF00u);
        storeLe32(dst + 3 * step, sc & 0xFFFFFF00u);
        src += 12;
        dst += 4 * step;
    }
}

void zeroChannel(std::size_t samples, std::uint8_t* dst, std::size_t step) {
    for (std::size_t k = 0; k < samples; ++k) storeLe32(dst + k * step, 0);
}

// One channel byte by byte, samples first to samples - 1: the plain form.
void widenBytes(const std::uint8_t* src, std::size_t first, std::size_t samples, std::uint8_t* dst,
                std::size_t step) {
    for (std::size_t k = first; k < samples; ++k) {
        std::uint8_t* out = dst + k * step;
        out[0] = 0;
        out[1] = src ? src[3 * k] : 0;
        out[2] = src ? src[3 * k + 1] : 0;
        out[3] = src ? src[3 * k + 2] : 0;
    }
}

#ifdef QUORVEL_HAVE_VECTORS
using simd::u32x4;

// Four channels over one tile: 48 bytes of each channel's track data, turned
// from one vector per channel into one vector per word position, widened for the
// four channels side by side and stored as 16 bytes of each of the tile's frames.
void widenGroup(const std::uint8_t* const* src, std::size_t offset, std::uint8_t* dst,
                std::size_t step) {
    const u32x4 top24 = simd::splat(0xFFFFFF00u);
    u32x4 w[12];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        if (src[j] == nullptr) {
            w[j] = w[4 + j] = w[8 + j] = u32x4{};
            continue;
        }
        const std::uint8_t* in = src[j] + offset;
        w[j] = simd::loadU32(in);
        w[4 + j] = simd::loadU32(in + 16);
        w[8 + j] = simd::loadU32(in + 32);
    }
    simd::transpose(w[0], w[1], w[2], w[3]);
    simd::transpose(w[4], w[5], w[6], w[7]);
    simd::transpose(w[8], w[9], w[10], w[11]);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const u32x4 sa = w[3 * q], sb = w[3 * q + 1], sc = w[3 * q + 2];
        simd::store(dst, sa << 8);
        simd::store(dst + step, ((sa >> 16) | (sb << 16)) & top24);
        simd::store(dst + 2 * step, ((sb >> 8) | (sc << 24)) & top24);
        simd::store(dst + 3 * step, sc & top24);
        dst += 4 * step;
    }
}

#endif

// Frames of at most this many bytes can go through the staging tile.
constexpr std::size_t kStagedStep = 4 * 32;
// How many tiles ahead each track is prefetched for a streamed tile: 32 tracks
// are more streams than the hardware prefetchers follow well.
constexpr std::size_t kPrefetchTiles = 4;

#if defined(QUORVEL_HAVE_VECTORS) && defined(__SSE2__)
// Streamed tiles: each tile is widened into a tile of the first-level cache and
// then written out in full lines with streaming stores. The ring is sent long
// after it is filled, so its lines need not be fetched into the cache before
// they are overwritten (about a third less memory traffic than plain stores).
// Only where the frames are the channels and nothing else (whole groups of four,
// so every channel goes through widenGroup), on 16-byte boundaries.
bool streamable(int channels, const std::uint8_t* dst, std::size_t dst_step) {
    return dst_step == 4 * static_cast<std::size_t>(channels) && dst_step % 16 == 0 &&
           dst_step <= kStagedStep && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0;
}

// A hint only, never a read: it may point past a track's end, or near address 0
// for a channel without a track, which no pointer arithmetic may reach (hence
// the sum of integers).
void prefetchTracks(const std::uint8_t* const* src, int channels, std::size_t offset) {
    for (int c = 0; c < channels; ++c)
        __builtin_prefetch(
            // NOLINTNEXTLINE(performance-no-int-to-ptr): a hint to an address, never read
            reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(src[c]) + offset));
}

// bytes: 16 frames of whole vectors, so a multiple of 64.
void streamTile(const std::uint8_t* stage, std::uint8_t* to, std::size_t bytes) {
    auto* out = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(stage);
    for (std::size_t v = 0; v < bytes / 16; v += 4) {
        _mm_stream_si128(out + v, _mm_load_si128(in + v));
        _mm_stream_si128(out + v + 1, _mm_load_si128(in + v + 1));
        _mm_stream_si128(out + v + 2, _mm_load_si128(in + v + 2));
        _mm_stream_si128(out + v + 3, _mm_load_si128(in + v + 3));
    }
}

// Streaming stores are not ordered with later ones: the blocks are whole before
// their flags are raised.
void streamFence() {
    _mm_sfence();
}
#else
// Plain stores only.
bool streamable(int, const std::uint8_t*, std::size_t) {
    return false;
}
void prefetchTracks(const std::uint8_t* const*, int, std::size_t) {}
void streamTile(const std::uint8_t*, std::uint8_t*, std::size_t) {}
void streamFence() {}
#endif

}  // namespace

void widen24To32Channels(const std::uint8_t* const* src, int channels, std::size_t samples,
                         std::uint8_t* dst, std::size_t dst_step) {
    if (channels <= 0) return;
    const int grouped = simd::groupedChannels(channels);
    const bool streaming = streamable(channels, dst, dst_step);
    alignas(64) std::uint8_t stage[kTileSamples * kStagedStep];
    std::size_t k = 0;
    for (; k + kTileSamples <= samples; k += kTileSamples) {
        std::uint8_t* const tile = dst + k * dst_step;
        std::uint8_t* const out = streaming ? stage : tile;
        if (streaming) prefetchTracks(src, channels, 3 * (k + kPrefetchTiles * kTileSamples));
#ifdef QUORVEL_HAVE_VECTORS
        for (int c = 0; c < grouped; c += 4) widenGroup(src + c, 3 * k, out + 4 * c, dst_step);
#endif
        for (int c = grouped; c < channels; ++c) {
            if (src[c] != nullptr)
                widenChannel(src[c] + 3 * k, kTileSamples, out + 4 * c, dst_step);
            else
                zeroChannel(kTileSamples, out + 4 * c, dst_step);
        }
        if (streaming) streamTile(stage, tile, kTileSamples * dst_step);
    }
    // The last samples, fewer than a tile.
    for (int c = 0; c < channels; ++c) widenBytes(src[c], k, samples, dst + 4 * c, dst_step);
    if (streaming) streamFence();
}

}  // namespace quorvel
