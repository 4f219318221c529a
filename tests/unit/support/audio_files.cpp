/*
 * Builds WAV data as byte strings, which callers write to disk or pass to the lame encoder. Every
 * multi-byte number goes through one little-endian helper, so the output doesn't depend on the
 * host's byte order. There are two routes to a file: a fixed header followed by packed samples, or
 * separately built chunks joined and wrapped in a RIFF container. In the second route sizes come
 * from the finished strings, so a body must be complete before it is wrapped.
 */
#include "support/audio_files.h"

#include <spawn.h>
#include <sys/wait.h>

#include "support/temp_dir.h"

extern char** environ;

namespace quorvel::test {

namespace {

// Lowest byte first: 0x1234 in 2 bytes is appended as 34 12. Higher bytes are dropped, and bytes
// must not exceed 4 or the shift would leave the 32-bit range.
void putLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string pack(const std::vector<std::int32_t>& samples, int bytes) {
    std::string out;
    out.reserve(samples.size() * static_cast<std::size_t>(bytes));
    // The cast keeps the two's complement bits, so -2 in 3 bytes becomes FE FF FF. Values too wide
    // for the sample size are cut, not clipped.
    for (std::int32_t s : samples) putLe(out, static_cast<std::uint32_t>(s), bytes);
    return out;
}

}  // namespace

std::string wavHeader(std::uint32_t rate, int bits, int channels, std::uint32_t data_bytes) {
    // Bytes per frame: 2 channels of 24 bits give 6, and at 48000 frames a second a byte rate of
    // 288000.
    const std::uint32_t block_align = static_cast<std::uint32_t>(channels * bits / 8);
    std::string h = "RIFF";
    // The RIFF size leaves out its own field and the tag before it, 8 of the 44 header bytes,
    // hence 36.
    putLe(h, 36 + data_bytes, 4);
    h += "WAVEfmt ";
    putLe(h, 16, 4);
    putLe(h, 1, 2);  // PCM
    putLe(h, static_cast<std::uint32_t>(channels), 2);
    putLe(h, rate, 4);
    putLe(h, rate * block_align, 4);
    putLe(h, block_align, 2);
    putLe(h, static_cast<std::uint32_t>(bits), 2);
    h += "data";
    putLe(h, data_bytes, 4);
    return h;
}

std::string pcm16(const std::vector<std::int32_t>& samples) {
    return pack(samples, 2);
}
std::string pcm24(const std::vector<std::int32_t>& samples) {
    return pack(samples, 3);
}

void writeWav(const std::string& path, std::uint32_t rate, int bits,
              const std::vector<std::int32_t>& samples, int channels) {
    const std::string data = bits == 24 ? pcm24(samples) : pcm16(samples);
    writeFile(path,
              wavHeader(rate, bits, channels, static_cast<std::uint32_t>(data.size())) + data);
}

std::string riffChunk(const std::string& id, const std::string& body) {
    std::string out = id;
    putLe(out, static_cast<std::uint32_t>(body.size()), 4);
    out += body;
    // The pad byte is not counted in the size field: a 3-byte body stores size 3 but the chunk
    // takes 12 bytes.
    if (body.size() % 2 != 0) out.push_back('\0');
    return out;
}

std::string fmtChunk(std::uint16_t tag, int channels, std::uint32_t rate, int bits) {
    const auto block_align = static_cast<std::uint32_t>(channels * bits / 8);
    std::string body;
    putLe(body, tag, 2);
    putLe(body, static_cast<std::uint32_t>(channels), 2);
    putLe(body, rate, 4);
    putLe(body, rate * block_align, 4);
    putLe(body, block_align, 2);
    putLe(body, static_cast<std::uint32_t>(bits), 2);
    return riffChunk("fmt ", body);
}

std::string extensibleFmtChunk(std::uint16_t subformat, int channels, std::uint32_t rate,
                               int bits) {
    // Dropping the first 8 bytes removes the inner chunk's name and size. The bare 16-byte body
    // then grows to 40 and gets a new size below.
    std::string body = fmtChunk(0xFFFE, channels, rate, bits).substr(8);
    putLe(body, 22, 2);                                // bytes that follow
    putLe(body, static_cast<std::uint32_t>(bits), 2);  // valid bits
    putLe(body, channels == 1 ? 0x4u : 0x3u, 4);       // speaker positions
    // The subformat: its code, then the tail every code shares.
    putLe(body, subformat, 2);
    // The explicit length is needed because the tail starts with zero bytes, where a plain C
    // string would end.
    body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return riffChunk("fmt ", body);
}

std::string riffWave(const std::string& chunks) {
    std::string out = "RIFF";
    putLe(out, static_cast<std::uint32_t>(4 + chunks.size()), 4);
    return out + "WAVE" + chunks;
}

bool encodeMp3(const std::string& wav, const std::string& mp3, int kbps) {
    std::vector<std::string> args = {"lame", "--silent", "-b", std::to_string(kbps), wav, mp3};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "lame", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A lame that can't be started may show up only here, as a nonzero exit status, rather than as
    // a spawn error.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::int32_t> stereo(const std::vector<std::int32_t>& left,
                                 const std::vector<std::int32_t>& right) {
    std::vector<std::int32_t> out;
    out.reserve(2 * left.size());
    // left sets the frame count, so right must be at least as long; {1, 2} and {3, 4} give 1, 3,
    // 2, 4.
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

}  // namespace quorvel::test
