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

// Writes a stereo WAV file of 16 or 24 bits per sample from interleaved samples.
void writeWav(const std::string& path, std::uint32_t rate, int bits,
              const std::vector<std::int32_t>& samples);

// Encodes a WAV file to MP3 with lame (quiet, constant 192 kbit/s); false when
// lame fails.
bool encodeMp3(const std::string& wav, const std::string& mp3);

// Interleaved stereo: left[i], right[i] for every frame.
std::vector<std::int32_t> stereo(const std::vector<std::int32_t>& left,
                                 const std::vector<std::int32_t>& right);

}  // namespace quorvel::test
