/*
 * Builds canonical PCM WAV headers and reads WAV files back in two ways. The simple way takes the
 * leading bytes of a file and picks fields at fixed offsets, without looking at chunk names. The
 * thorough way walks the RIFF chunks, checks that the format is playable and works out where the
 * samples lie and how many whole frames the file really holds. Files are read with pread, so the
 * descriptor's own position neither matters nor moves.
 */
#include "protocol/wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "protocol/little_endian.h"

namespace quorvel {

namespace {

template <std::size_t N>
void putText(std::uint8_t* at, const char (&text)[N]) {
    // N counts the literal's terminating zero, which is not copied: chunk names are exactly four
    // bytes.
    static_assert(N == 5, "a four-character chunk name");
    std::memcpy(at, text, 4);
}

std::optional<std::uint32_t> field32(const std::uint8_t* bytes, std::size_t size, std::size_t at) {
    if (size < at + 4) return std::nullopt;
    return loadLe32(bytes + at);
}

// The chunks looked at before a file is given up: a file of nothing but tiny
// chunks must not hold its reader for long.
constexpr int kWavMaxChunks = 1024;

// An extensible tag only says that the real format code is in the subformat, so it is resolved
// before the PCM test.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The body of a fmt chunk: the PCM fields (as in the canonical header from its
// byte 20 on), then the extension of WAVE_FORMAT_EXTENSIBLE up to its
// subformat, whose first two bytes are the format code and whose other
// fourteen are the same for every code.
constexpr std::size_t kFmtOffset = offsetof(WaveHeader, format_tag);
constexpr std::size_t kFmtTagAt = offsetof(WaveHeader, format_tag) - kFmtOffset;
constexpr std::size_t kFmtChannelsAt = offsetof(WaveHeader, channels) - kFmtOffset;
constexpr std::size_t kFmtRateAt = offsetof(WaveHeader, sample_rate) - kFmtOffset;
constexpr std::size_t kFmtBlockAlignAt = offsetof(WaveHeader, block_align) - kFmtOffset;
constexpr std::size_t kFmtBitsAt = offsetof(WaveHeader, bits) - kFmtOffset;
constexpr std::size_t kFmtPcmBytes = offsetof(WaveHeader, data) - kFmtOffset;  // 16
// The 16 PCM bytes are followed by an extension size (2), the valid bits (2) and a channel mask
// (4), which puts the subformat at 24; its 16 bytes end at 40.
constexpr std::size_t kFmtSubformatAt = 24;
constexpr std::size_t kFmtExtensibleBytes = 40;
constexpr std::uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
static_assert(kFmtPcmBytes == 16 && kFmtBitsAt == 14);

bool readAt(int fd, std::uint64_t at, std::uint8_t* out, std::size_t n) {
    // A short read counts as a failure, so on success all n bytes of out are filled.
    return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// The stream a fmt chunk of size bytes describes, when the player can play it.
std::optional<WavStream> playableFormat(const std::uint8_t* fmt, std::size_t size) {
    if (size < kFmtPcmBytes) return std::nullopt;
    std::uint16_t tag = loadLe16(fmt + kFmtTagAt);
    // A chunk too short for the subformat, or with another tail, keeps the extensible tag and so
    // fails the PCM test below.
    if (tag == kFormatExtensible && size >= kFmtExtensibleBytes &&
        std::memcmp(fmt + kFmtSubformatAt + 2, kSubformatTail, sizeof kSubformatTail) == 0)
        tag = loadLe16(fmt + kFmtSubformatAt);
    WavStream w;
    w.format.channels = loadLe16(fmt + kFmtChannelsAt);
    w.format.rate = loadLe32(fmt + kFmtRateAt);
    w.block_align = loadLe16(fmt + kFmtBlockAlignAt);
    w.format.bits = loadLe16(fmt + kFmtBitsAt);
    // The block size must agree with the other fields, for example 2 channels of 24 bits give 6.
    // It is therefore never zero in an accepted stream, and readWavStream divides by it.
    const bool playable = tag == kFormatPcm && (w.format.channels == 1 || w.format.channels == 2) &&
                          (w.format.bits == 16 || w.format.bits == 24) &&
                          w.block_align == w.format.channels * w.format.bits / 8 &&
                          w.format.rate >= kWavMinRate && w.format.rate <= kWavMaxRate;
    if (!playable) return std::nullopt;
    return w;
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(const WavFormat& format,
                                                    std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderBytes> out{};
    std::uint8_t* h = out.data();
    const auto block_align = static_cast<std::uint16_t>(format.channels * format.bits / 8);
    putText(h + offsetof(WaveHeader, riff), "RIFF");
    // The RIFF size leaves out the first eight bytes, the name and this field itself. The sum is
    // 32-bit and wraps when data_bytes is too close to the maximum.
    storeLe32(h + kWavRiffSizeAt, static_cast<std::uint32_t>(kWavDataAt - 8) + data_bytes);
    putText(h + offsetof(WaveHeader, wave), "WAVE");
    putText(h + offsetof(WaveHeader, fmt), "fmt ");
    storeLe32(h + offsetof(WaveHeader, fmt_size), 16);
    storeLe16(h + offsetof(WaveHeader, format_tag), 1);
    storeLe16(h + offsetof(WaveHeader, channels), format.channels);
    storeLe32(h + kWavSampleRateAt, format.rate);
    // Bytes per second: 48000 Hz in 24-bit stereo gives 48000 * 6 = 288000.
    storeLe32(h + kWavByteRateAt, format.rate * block_align);
    storeLe16(h + offsetof(WaveHeader, block_align), block_align);
    storeLe16(h + kWavBitsAt, format.bits);
    putText(h + offsetof(WaveHeader, data), "data");
    storeLe32(h + kWavDataSizeAt, data_bytes);
    return out;
}

std::array<std::uint8_t, kWavHeaderBytes> streamingWavHeader(const WavFormat& format) {
    auto out = wavHeader(format, kWavUnknownSize);
    // wavHeader has added the header's bytes to the marker in this field, so the plain marker is
    // put back.
    storeLe32(out.data() + kWavRiffSizeAt, kWavUnknownSize);
    return out;
}

// Each field is tested against size on its own, so a truncated header still yields those that lie
// wholly within it.
WavFields parseWavFields(const std::uint8_t* bytes, std::size_t size) {
    WavFields f;
    f.sample_rate = field32(bytes, size, kWavSampleRateAt);
    f.byte_rate = field32(bytes, size, kWavByteRateAt);
    if (size >= kWavBitsAt + 2) f.bits = loadLe16(bytes + kWavBitsAt);
    f.data_bytes = field32(bytes, size, kWavDataSizeAt);
    return f;
}

std::size_t readWavHeader(int fd, std::array<std::uint8_t, kWavHeaderBytes>& header) {
    const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
    // An error and an empty file both give 0. A shorter file gives its own length, and the rest of
    // header stays as the caller had it.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Leaves out as constructed when the file cannot be read or is not RIFF/WAVE; otherwise problem
// says how the walk ended.
WavReading readWavStream(int fd) {
    WavReading out;
    struct stat st;
    std::uint8_t riff[12];
    if (::fstat(fd, &st) != 0 || !readAt(fd, 0, riff, sizeof riff) ||
        std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return out;
    const auto file_bytes = static_cast<std::uint64_t>(st.st_size);
    bool have_format = false, have_data = false;
    std::optional<WavStream> format;
    std::uint64_t data_at = 0, data_size = 0;
    std::uint64_t at = sizeof riff;
    // The two chunks may come in either order, and the walk ends as soon as both are found.
    for (int chunks = 0; chunks < kWavMaxChunks && !(have_format && have_data); ++chunks) {
        std::uint8_t chunk[8];
        if (at + sizeof chunk > file_bytes || !readAt(fd, at, chunk, sizeof chunk)) break;
        const std::uint64_t body = at + sizeof chunk;
        const std::uint32_t size = loadLe32(chunk + 4);
        if (!have_format && std::memcmp(chunk, "fmt ", 4) == 0) {
            // Set even if the chunk turns out unreadable or unsupported, so that the result is
            // kUnplayable rather than kNoFormat; a later fmt chunk is not tried.
            have_format = true;
            std::uint8_t fmt[kFmtExtensibleBytes];
            // Only the first 40 bytes matter; a shorter chunk is read to its own end, not into the
            // next one.
            const std::size_t n = std::min<std::size_t>(size, sizeof fmt);
            if (readAt(fd, body, fmt, n)) format = playableFormat(fmt, n);
        } else if (!have_data && std::memcmp(chunk, "data", 4) == 0) {
            have_data = true;
            data_at = body;
            data_size = size;
        }
        // Chunks start at even offsets: a body of 5 bytes at 20 is followed by a pad byte, so the
        // next chunk is at 26. The 64-bit sum cannot wrap for a 32-bit size.
        at = body + size + (size & 1u);
    }
    if (!have_format) {
        out.problem = WavProblem::kNoFormat;
    } else if (!format) {
        out.problem = WavProblem::kUnplayable;
    } else if (!have_data) {
        out.problem = WavProblem::kNoData;
    } else {
        out.problem = WavProblem::kNone;
        out.stream = *format;
        out.stream.data_at = data_at;
        // The size field may claim more than the file contains. The subtraction cannot go below
        // zero, because the chunk's header was found to lie within file_bytes.
        const std::uint64_t held = std::min(data_size, file_bytes - data_at);
        // Drops a trailing partial frame: with 700 bytes held and 6 per frame, 696 remain.
        out.stream.data_bytes = held - held % out.stream.block_align;
    }
    return out;
}

}  // namespace quorvel
