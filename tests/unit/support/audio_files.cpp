/*
 * Builds WAV data in memory, has lame encode WAV files to MP3, and wraps MP3 streams in tags, so
 * that tests get audio files whose layout they know to the byte. WAV fields and samples go through
 * putLe, which fixes the byte order whatever the host. A test either calls writeWav for a plain
 * file, or joins chunks from riffChunk and the fmt builders and hands them to riffWave. For MP3
 * the order matters: the WAV file must be on disk before encodeMp3 runs, and writeTaggedMp3 takes
 * the encoded bytes, not a file name.
 */
#include "support/audio_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/argv.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvel::test {

namespace {

// Appends the low `bytes` bytes of v, lowest first: 0x1234 in 2 bytes gives 34 12. bytes must not
// exceed 4, since a shift by 32 or more is undefined.
void putLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string pack(const std::vector<std::int32_t>& samples, int bytes) {
    std::string out;
    out.reserve(samples.size() * static_cast<std::size_t>(bytes));
    // The cast keeps the two's complement bits, so -1 in 3 bytes is FF FF FF. Values too wide are
    // cut, not clamped: 0x12345 in 2 bytes becomes 45 23.
    for (std::int32_t s : samples) putLe(out, static_cast<std::uint32_t>(s), bytes);
    return out;
}

}  // namespace

std::string wavHeader(std::uint32_t rate, int bits, int channels, std::uint32_t data_bytes) {
    const std::uint32_t block_align = static_cast<std::uint32_t>(channels * bits / 8);
    std::string h = "RIFF";
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data.
    putLe(h, 36 + data_bytes, 4);
    h += "WAVEfmt ";
    putLe(h, 16, 4);
    putLe(h, 1, 2);  // PCM
    putLe(h, static_cast<std::uint32_t>(channels), 2);
    putLe(h, rate, 4);
    // Bytes per second: 48000 Hz with 2 channels of 24 bits is 48000 * 6 = 288000.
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
    // bits picks the packing here but goes into the header as given, so the two agree only for 16
    // and 24.
    const std::string data = bits == 24 ? pcm24(samples) : pcm16(samples);
    writeFile(path,
              wavHeader(rate, bits, channels, static_cast<std::uint32_t>(data.size())) + data);
}

std::string riffChunk(const std::string& id, const std::string& body) {
    std::string out = id;
    putLe(out, static_cast<std::uint32_t>(body.size()), 4);
    out += body;
    // The pad byte is not counted in the size field: a 5-byte body says 5 and takes 8 + 6 = 14
    // bytes.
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
    // Drops the name and size of the finished chunk to reuse its 16-byte body. The fields below
    // bring it to 40 bytes, and riffChunk then writes the new size.
    std::string body = fmtChunk(0xFFFE, channels, rate, bits).substr(8);
    putLe(body, 22, 2);                                // bytes that follow
    putLe(body, static_cast<std::uint32_t>(bits), 2);  // valid bits
    putLe(body, channels == 1 ? 0x4u : 0x3u, 4);       // speaker positions
    // The subformat: its code, then the tail every code shares.
    putLe(body, subformat, 2);
    // The explicit length is needed because the literal starts with a null byte; without it the
    // string would come out empty.
    body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return riffChunk("fmt ", body);
}

std::string riffWave(const std::string& chunks) {
    std::string out = "RIFF";
    // The 4 counts "WAVE", which lies inside the RIFF size.
    putLe(out, static_cast<std::uint32_t>(4 + chunks.size()), 4);
    return out + "WAVE" + chunks;
}

bool encodeMp3(const std::string& wav, const std::string& mp3, int kbps, bool info_frame) {
    std::vector<std::string> args = {"lame", "--silent", "-b", std::to_string(kbps)};
    if (!info_frame) args.push_back("-t");
    args.push_back(wav);
    args.push_back(mp3);
    // args must be complete by now: a later push_back could move the strings and leave argv
    // pointing at freed memory.
    std::vector<char*> argv = argvOf(args);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns the error number itself, so 0 is the only success.
    if (::posix_spawnp(&pid, "lame", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A lame killed by a signal has no exit status and counts as a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

void le32(std::string& out, std::uint32_t v) {
    putLe(out, v, 4);
}

// An APEv2 tag of one item, with its header and its footer.
std::string apeTag() {
    // The item takes 4 + 4 + 6 + 5 = 19 bytes, so header and footer both state 19 + 32 = 51.
    std::string item;
    le32(item, 5);  // value size
    le32(item, 0);  // item flags
    item += "Title";
    item.push_back('\0');
    item += "hello";
    auto part = [&](bool header) {
        std::string p = "APETAGEX";
        le32(p, 2000);
        le32(p, static_cast<std::uint32_t>(item.size() + 32));  // items and footer
        le32(p, 1);
        // Bit 31 says the tag has a header; bit 29 marks this block as that header and stays clear
        // in the footer.
        le32(p, 0x80000000u | (header ? 0x20000000u : 0u));
        p += std::string(8, '\0');
        return p;
    };
    return part(true) + item + part(false);
}

}  // namespace

void writeTaggedMp3(const std::string& path, const std::string& mp3, std::uint64_t tag_bytes,
                    bool ape, bool id3v1) {
    std::string tail = mp3;
    if (ape) tail += apeTag();
    // An ID3v1 tag is exactly 128 bytes: 3 + 7 + 118.
    if (id3v1) tail += "TAG" + std::string("A title") + std::string(118, '\0');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_GE(fd, 0) << path;
    if (tag_bytes >= 10) {
        // The size excludes the 10-byte header and has 28 bits, so body must stay below 2^28. For
        // tag_bytes 1034, body is 1024 and the size bytes are 0, 0, 8, 0.
        const std::uint64_t body = tag_bytes - 10;  // syncsafe: 7 bits a byte
        const char header[10] = {'I',
                                 'D',
                                 '3',
                                 3,
                                 0,
                                 0,
                                 static_cast<char>((body >> 21) & 0x7F),
                                 static_cast<char>((body >> 14) & 0x7F),
                                 static_cast<char>((body >> 7) & 0x7F),
                                 static_cast<char>(body & 0x7F)};
        ASSERT_EQ(::write(fd, header, sizeof header), 10);
    }
    // pwrite takes its own offset, so the stream lands right after the tag, and the bytes skipped
    // since the header read as zeros. Below 10 no header fits, and the stream starts at 0.
    const off_t at = static_cast<off_t>(tag_bytes >= 10 ? tag_bytes : 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

std::vector<std::int32_t> stereo(const std::vector<std::int32_t>& left,
                                 const std::vector<std::int32_t>& right) {
    std::vector<std::int32_t> out;
    out.reserve(2 * left.size());
    // left sets the length: right must have at least as many samples, and extra ones are ignored.
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

}  // namespace quorvel::test
