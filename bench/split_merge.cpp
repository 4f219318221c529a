// What the service does to a 32-channel stream, on files, for bench/peers.sh to
// set beside sox and ffmpeg: split an interleaved S32_LE stream into one mono
// 24-bit WAV file per channel, a half (131,072 frames) at a time, as the track
// recorder does; and merge such files back into an interleaved S32_LE stream, a
// half at a time, as the multitrack player widens them into the play ring.
//
//   split_merge split IN.raw DIR RATE     DIR/01.wav ... DIR/32.wav
//   split_merge merge DIR OUT.raw         the 32 files of DIR back into one stream
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/settings.h"
#include "common/widen_kernel.h"
#include "record/sample_kernels.h"
#include "record/track_recorder.h"

namespace quorvel {
namespace {

constexpr std::size_t kFrameBytes = kMaxChannels * kSampleBytes;
constexpr std::size_t kHalfStreamBytes = static_cast<std::size_t>(kHalfFrames) * kFrameBytes;

// Reads up to n bytes; fewer only at the end of the file.
std::size_t readFull(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

bool writeFull(int fd, const std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string trackName(const std::string& dir, int c) {
    char name[24];  // room for any int, so that no output is cut
    std::snprintf(name, sizeof name, "/%02d.wav", c + 1);
    return dir + name;
}

int split(const char* in, const std::string& dir, std::uint32_t rate) {
    const int src = ::open(in, O_RDONLY);
    if (src < 0) return std::perror(in), 1;
    int fds[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) {
        fds[c] = ::open(trackName(dir, c).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fds[c] < 0) return std::perror(trackName(dir, c).c_str()), 1;
        ::lseek(fds[c], kWavHeaderBytes, SEEK_SET);
    }
    std::unique_ptr<std::uint8_t[]> half(new std::uint8_t[kHalfStreamBytes]);
    std::unique_ptr<std::uint8_t[]> tracks(new std::uint8_t[kMaxChannels * kTrackHalfPitch]);
    std::uint8_t* out[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) out[c] = tracks.get() + c * kTrackHalfPitch;
    std::uint32_t frames = 0;
    for (;;) {
        const std::size_t got = readFull(src, half.get(), kHalfStreamBytes) / kFrameBytes;
        if (got == 0) break;
        pack24Channels(half.get(), kFrameBytes, kMaxChannels, got, out);
        for (int c = 0; c < kMaxChannels; ++c)
            if (!writeFull(fds[c], out[c], got * 3)) return std::perror("write"), 1;
        frames += static_cast<std::uint32_t>(got);
    }
    std::uint8_t header[kWavHeaderBytes];
    buildTrackHeader(header, rate, frames);
    for (int fd : fds) {
        if (::pwrite(fd, header, kWavHeaderBytes, 0) != static_cast<ssize_t>(kWavHeaderBytes))
            return std::perror("write"), 1;
        ::close(fd);
    }
    ::close(src);
    return 0;
}

int merge(const std::string& dir, const char* to) {
    int fds[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) {
        fds[c] = ::open(trackName(dir, c).c_str(), O_RDONLY);
        if (fds[c] < 0) return std::perror(trackName(dir, c).c_str()), 1;
        ::lseek(fds[c], kWavHeaderBytes, SEEK_SET);
    }
    const int dst = ::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dst < 0) return std::perror(to), 1;
    std::unique_ptr<std::uint8_t[]> half(new std::uint8_t[kHalfStreamBytes]);
    std::unique_ptr<std::uint8_t[]> tracks(new std::uint8_t[kMaxChannels * kTrackHalfPitch]);
    const std::uint8_t* in[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) in[c] = tracks.get() + c * kTrackHalfPitch;
    for (;;) {
        std::size_t samples = 0;
        for (int c = 0; c < kMaxChannels; ++c) {
            const std::size_t got =
                readFull(fds[c], tracks.get() + c * kTrackHalfPitch, kTrackHalfBytes) / 3;
            samples = c == 0 || got < samples ? got : samples;
        }
        if (samples == 0) break;
        widen24To32Channels(in, kMaxChannels, samples, half.get(), kFrameBytes);
        if (!writeFull(dst, half.get(), samples * kFrameBytes)) return std::perror("write"), 1;
    }
    for (int fd : fds) ::close(fd);
    ::close(dst);
    return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    using namespace quorvel;
    if (argc == 5 && std::strcmp(argv[1], "split") == 0)
        return split(argv[2], argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])));
    if (argc == 4 && std::strcmp(argv[1], "merge") == 0) return merge(argv[2], argv[3]);
    std::fprintf(stderr, "usage: split_merge split IN.raw DIR RATE | merge DIR OUT.raw\n");
    return 2;
}
