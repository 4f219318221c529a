/*
 * Builds and reads a fixed-layout WAV header, with every number stored little-endian at a set
 * offset. Parsing works on a possibly short buffer and leaves a field empty when its bytes are not
 * all there, so readWavHeader's count can be passed straight to parseWavFields.
 */
#include "common/wav.h"

#include <unistd.h>

#include <cstring>

#include "common/little_endian.h"

namespace quorvel {

namespace {

template <std::size_t N>
void putText(std::uint8_t* at, const char (&text)[N]) {
    // The array length counts the terminator, which is not copied.
    static_assert(N == 5, "a four-character chunk name");
    std::memcpy(at, text, 4);
}

std::optional<std::uint32_t> field32(const std::uint8_t* bytes, std::size_t size, std::size_t at) {
    if (size < at + 4) return std::nullopt;
    return loadLe32(bytes + at);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(const WavFormat& format,
                                                    std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderBytes> out{};
    std::uint8_t* h = out.data();
    // Bytes per frame: 2 channels of 24 bits give 6, and at 48,000 Hz a byte rate of 288,000.
    const auto block_align = static_cast<std::uint16_t>(format.channels * format.bits / 8);
    putText(h + offsetof(WaveHeader, riff), "RIFF");
    storeLe32(h + kWavRiffSizeAt, static_cast<std::uint32_t>(kWavDataAt - 8) + data_bytes);
    putText(h + offsetof(WaveHeader, wave), "WAVE");
    putText(h + offsetof(WaveHeader, fmt), "fmt ");
    storeLe32(h + offsetof(WaveHeader, fmt_size), 16);
    // Format tag 1 is integer PCM, whose fmt chunk body is 16 bytes.
    storeLe16(h + offsetof(WaveHeader, format_tag), 1);
    storeLe16(h + offsetof(WaveHeader, channels), format.channels);
    storeLe32(h + kWavSampleRateAt, format.rate);
    storeLe32(h + kWavByteRateAt, format.rate * block_align);
    storeLe16(h + offsetof(WaveHeader, block_align), block_align);
    storeLe16(h + kWavBitsAt, format.bits);
    putText(h + offsetof(WaveHeader, data), "data");
    storeLe32(h + kWavDataSizeAt, data_bytes);
    return out;
}

std::array<std::uint8_t, kWavHeaderBytes> streamingWavHeader(const WavFormat& format) {
    auto out = wavHeader(format, kWavUnknownSize);
    // wavHeader added the header's share to the RIFF size, so the unknown-size marker must be
    // written again here.
    storeLe32(out.data() + kWavRiffSizeAt, kWavUnknownSize);
    return out;
}

WavFields parseWavFields(const std::uint8_t* bytes, std::size_t size) {
    WavFields f;
    f.sample_rate = field32(bytes, size, kWavSampleRateAt);
    f.byte_rate = field32(bytes, size, kWavByteRateAt);
    if (size >= kWavBitsAt + 2) f.bits = loadLe16(bytes + kWavBitsAt);
    f.data_bytes = field32(bytes, size, kWavDataSizeAt);
    return f;
}

std::size_t readWavHeader(int fd, std::array<std::uint8_t, kWavHeaderBytes>& header) {
    // pread leaves the file position alone. After a short read, the bytes beyond the returned
    // count are not from the file; an error counts as 0.
    const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace quorvel
