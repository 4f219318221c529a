#pragma once

// The WAV files of the system: the track files the recorder writes and the
// multitrack player reads, the media files the file player and the status
// reply's length probe read, and the client's monitor recordings. The service
// writes the canonical 44-byte header below: a RIFF chunk, a 16-byte "fmt "
// chunk of PCM, and the "data" chunk from byte 44. Media files come from other
// tools and are read chunk by chunk (readWavStream).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel {

// The canonical header, field by field; every number little-endian.
struct WaveHeader {
    char riff[4];                // "RIFF"
    std::uint8_t riff_size[4];   // bytes after this field: 36 + data size
    char wave[4];                // "WAVE"
    char fmt[4];                 // "fmt "
    std::uint8_t fmt_size[4];    // 16
    std::uint8_t format_tag[2];  // 1: PCM
    std::uint8_t channels[2];
    std::uint8_t sample_rate[4];  // frames per second
    std::uint8_t byte_rate[4];    // sample_rate * block_align
    std::uint8_t block_align[2];  // bytes per frame
    std::uint8_t bits[2];         // bits per sample
    char data[4];                 // "data"
    std::uint8_t data_size[4];    // bytes of audio from kWavDataAt on
};
static_assert(sizeof(WaveHeader) == 44 && alignof(WaveHeader) == 1);

constexpr std::size_t kWavHeaderBytes = sizeof(WaveHeader);
constexpr std::size_t kWavDataAt = kWavHeaderBytes;  // the audio starts after the header
constexpr std::size_t kWavRiffSizeAt = offsetof(WaveHeader, riff_size);
constexpr std::size_t kWavSampleRateAt = offsetof(WaveHeader, sample_rate);
constexpr std::size_t kWavByteRateAt = offsetof(WaveHeader, byte_rate);
constexpr std::size_t kWavBitsAt = offsetof(WaveHeader, bits);
constexpr std::size_t kWavDataSizeAt = offsetof(WaveHeader, data_size);
static_assert(kWavRiffSizeAt == 4 && kWavSampleRateAt == 24 && kWavByteRateAt == 28 &&
              kWavBitsAt == 34 && kWavDataSizeAt == 40);

// The size fields of a stream whose length is not known (a pipe): most readers
// then read to its end.
constexpr std::uint32_t kWavUnknownSize = 0xFFFFFFFFu;

struct WavFormat {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;  // frames per second
    std::uint16_t bits = 0;  // per sample, a multiple of 8
};

// The header of a PCM file holding data_bytes bytes of audio in format. The
// RIFF size is 36 + data_bytes, modulo 2^32.
std::array<std::uint8_t, kWavHeaderBytes> wavHeader(const WavFormat& format,
                                                    std::uint32_t data_bytes);
// The header of a stream of unknown length: both sizes kWavUnknownSize.
std::array<std::uint8_t, kWavHeaderBytes> streamingWavHeader(const WavFormat& format);

// The numbers of a canonical header, read from the first size bytes of a file.
// A field whose bytes lie beyond size is absent, as in a file cut short.
struct WavFields {
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> byte_rate;
    std::optional<std::uint16_t> bits;
    std::optional<std::uint32_t> data_bytes;
};
WavFields parseWavFields(const std::uint8_t* bytes, std::size_t size);

// Reads the header bytes at the start of the open file fd into header; returns
// how many it holds (0 when the read fails).
std::size_t readWavHeader(int fd, std::array<std::uint8_t, kWavHeaderBytes>& header);

// The sample rates a media file may have: beyond them a header is taken to be
// damaged (a rate of 0 or 1 would hold one sample for ever).
constexpr std::uint32_t kWavMinRate = 8000;
constexpr std::uint32_t kWavMaxRate = 384000;

// A media file as the file player plays it: 16- or 24-bit PCM, one or two
// channels, at a rate within the bounds above, and where its audio lies.
struct WavStream {
    WavFormat format;
    std::uint16_t block_align = 0;  // bytes per frame
    std::uint64_t data_at = 0;      // file offset of the first frame
    // Bytes of whole frames to play: the data chunk's size, or as much of it
    // as the file holds when it is cut short.
    std::uint64_t data_bytes = 0;
};

enum class WavProblem {
    kNone,
    kNotRiff,     // no "RIFF....WAVE" at the start
    kNoFormat,    // no "fmt " chunk
    kNoData,      // no "data" chunk
    kUnplayable,  // a format other than the above
};

struct WavReading {
    WavProblem problem = WavProblem::kNotRiff;  // nothing read yet
    WavStream stream;                           // valid when problem is kNone
    bool ok() const { return problem == WavProblem::kNone; }
};

// Walks the RIFF chunks of the open file fd: "fmt " and "data" wherever they
// lie, every other chunk skipped, odd-sized chunks padded to an even size.
// PCM and WAVE_FORMAT_EXTENSIBLE with the PCM subformat are accepted.
WavReading readWavStream(int fd);

}  // namespace quorvel
