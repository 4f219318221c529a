#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

// The canonical 44-byte WAV header: PCM, the given rate, channel count and bits
// per sample, with data_bytes of sample data after it.
std::string wavHeader(std::uint32_t rate, int bits, int channels, std::uint32_t data_bytes);

// Interleaved samples packed little-endian: 16-bit (the low 16 bits of each
// value) or 24-bit (the low 24 bits).
std::string pcm16(const std::vector<std::int32_t>& samples);
std::string pcm24(const std::vector<std::int32_t>& samples);

// Writes a WAV file of 16 or 24 bits per sample from interleaved samples of
// `channels` channels.
void writeWav(const std::string& path, std::uint32_t rate, int bits,
              const std::vector<std::int32_t>& samples, int channels = 2);

// The pieces of WAV files as other tools write them. A chunk: its name, its
// size and its body, padded to an even size.
std::string riffChunk(const std::string& id, const std::string& body);
// A "fmt " chunk of 16 bytes: format tag (1: PCM), channels, rate, bits, and
// the byte rate and block alignment they give.
std::string fmtChunk(std::uint16_t tag, int channels, std::uint32_t rate, int bits);
// The 40-byte "fmt " chunk of WAVE_FORMAT_EXTENSIBLE with the subformat code
// (1: PCM, 3: float), as sox writes it for 24-bit files.
std::string extensibleFmtChunk(std::uint16_t subformat, int channels, std::uint32_t rate, int bits);
// "RIFF", the size, "WAVE", then the chunks.
std::string riffWave(const std::string& chunks);

// Encodes a WAV file to MP3 with lame (quiet, constant bit rate, 192 kbit/s
// unless given); false when lame fails. Without the info frame (lame -t) the
// file holds no frame count, and a decoder estimates its length from its size.
bool encodeMp3(const std::string& wav, const std::string& mp3, int kbps = 192,
               bool info_frame = true);

// Writes the MP3 stream `mp3` to path behind an ID3v2.3 tag of tag_bytes
// (header included) whose body is padding, left as a hole in the file so that
// it takes no room; then, when asked, an APEv2 tag and an ID3v1 tag.
void writeTaggedMp3(const std::string& path, const std::string& mp3, std::uint64_t tag_bytes,
                    bool ape = false, bool id3v1 = false);

// Interleaved stereo: left[i], right[i] for every frame.
std::vector<std::int32_t> stereo(const std::vector<std::int32_t>& left,
                                 const std::vector<std::int32_t>& right);

}  // namespace quorvel::test
