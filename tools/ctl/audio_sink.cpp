/*
 * Writes the monitor's audio to a descriptor, either bare or behind a WAV header whose sizes are
 * filled in as data arrives. Opening sets the mode flags, write() appends and counts bytes, and
 * patchHeader() turns that count into header sizes. finish() does the last patch and lets go of
 * the descriptor; the destructor calls it too, so a second call has to do nothing.
 */
#include "audio_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::ctl {

namespace {

// The monitor stream's audio: 16-bit stereo.
WavFormat monitorFormat(std::uint32_t rate) {
    return {.channels = 2, .rate = rate, .bits = 16};
}

// A pipe may take only part of the data, so the loop goes on from where the last write stopped.
bool writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

AudioSink::~AudioSink() {
    std::string ignored;
    finish(ignored);
}

bool AudioSink::openWav(const std::string& path, std::uint32_t rate, std::string& error) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    own_fd_ = true;
    wav_ = true;
    rate_ = rate;
    struct stat st {};
    // Only a regular file can have its header rewritten later; others get the streaming sizes at
    // once.
    seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    const auto h =
        seekable_ ? wavHeader(monitorFormat(rate), 0) : streamingWavHeader(monitorFormat(rate));
    if (!writeAll(fd_, h.data(), h.size())) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void AudioSink::openRaw(int fd) {
    fd_ = fd;
    own_fd_ = false;
    wav_ = false;
}

bool AudioSink::patchHeader() {
    const auto h = wavHeader(monitorFormat(rate_), static_cast<std::uint32_t>(data_bytes_));
    // pwrite leaves the file position alone, so the next append still lands at the end.
    return ::pwrite(fd_, &h[kWavRiffSizeAt], 4, kWavRiffSizeAt) == 4 &&
           ::pwrite(fd_, &h[kWavDataSizeAt], 4, kWavDataSizeAt) == 4;
}

bool AudioSink::write(const std::uint8_t* data, std::size_t bytes, std::string& error) {
    if (fd_ < 0) return false;
    if (wav_ && data_bytes_ + bytes > kWavMaxDataBytes) {
        // Fills the file up to the limit before refusing, which also keeps the byte count within
        // the header's 32 bits.
        bytes = static_cast<std::size_t>(kWavMaxDataBytes - data_bytes_);
        if (bytes > 0 && writeAll(fd_, data, bytes)) data_bytes_ += bytes;
        error = "the WAV file has reached its size limit of 4 GiB";
        return false;
    }
    if (!writeAll(fd_, data, bytes)) {
        error = errno == EPIPE ? "the output was closed"
                               : std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    data_bytes_ += bytes;
    // About once a second of audio the header catches up with the data.
    if (wav_ && seekable_ && data_bytes_ - patched_at_ >= static_cast<std::uint64_t>(rate_) * 4u) {
        patchHeader();
        patched_at_ = data_bytes_;
    }
    return true;
}

bool AudioSink::finish(std::string& error) {
    if (fd_ < 0) return true;
    bool ok = true;
    if (wav_ && seekable_ && !patchHeader()) {
        error = std::string("cannot update the WAV header: ") + std::strerror(errno);
        ok = false;
    }
    // The close is tried even after a failed patch, but the first error message is the one kept.
    if (own_fd_ && ::close(fd_) != 0 && ok) {
        error = std::string("cannot close the WAV file: ") + std::strerror(errno);
        ok = false;
    }
    fd_ = -1;
    return ok;
}

}  // namespace quorvel::ctl
