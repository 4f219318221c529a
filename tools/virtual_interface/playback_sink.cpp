/*
 * Appends played S32 frames to a raw file, from interleaved or separate channel areas. open has to
 * succeed first, since it sets the descriptor, the channel count and the gathering buffer that
 * append relies on. append passes interleaved areas straight to writeAll and gathers other layouts
 * into chunk_ first, while writeAll keeps bytes_ in step with what was written.
 */
#include "playback_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "capture_source.h"

namespace quorvel::vif {

namespace {

constexpr std::size_t kChunkFrames = 1024;

// True when the areas are one interleaved S32 buffer, so a run of frames is one run of
// bytes that can go to the file as it is.
bool interleaved(const snd_pcm_channel_area_t* areas, unsigned channels) {
    // Steps and offsets are in bits: with 32 channels each step must be 1024, and channel 1 must
    // start 32 bits after channel 0.
    for (unsigned c = 0; c < channels; ++c) {
        if (areas[c].addr != areas[0].addr || areas[c].first != areas[0].first + 32 * c ||
            areas[c].step != 32 * channels || areas[c].first % 8 != 0)
            return false;
    }
    return true;
}

}  // namespace

PlaybackSink::~PlaybackSink() {
    if (fd_ >= 0) ::close(fd_);
}

int PlaybackSink::open(const std::string& path, unsigned channels) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return -errno;
    struct stat st {};
    bytes_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    channels_ = channels;
    chunk_.resize(kChunkFrames * channels);
    return 0;
}

int PlaybackSink::writeAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
        // Counted per write, so a failure midway still leaves the bytes already written included.
        bytes_ += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int PlaybackSink::append(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                         snd_pcm_uframes_t frames) {
    if (fd_ < 0 || frames == 0) return 0;
    if (interleaved(areas, channels_))
        return writeAll(sampleAt(areas[0], offset), frames * channels_ * 4);
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
        // 2500 frames go out as 1024, 1024 and 452, so chunk_ never has to grow.
        const std::size_t n = std::min<std::size_t>(frames - done, kChunkFrames);
        for (std::size_t i = 0; i < n; ++i) {
            for (unsigned c = 0; c < channels_; ++c)
                chunk_[i * channels_ + c] = *sampleAt(areas[c], offset + done + i);
        }
        if (const int err = writeAll(chunk_.data(), n * channels_ * 4)) return err;
        done += n;
    }
    return 0;
}

}  // namespace quorvel::vif
