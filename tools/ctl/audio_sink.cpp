#include "audio_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::ctl {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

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

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t rate, std::uint16_t channels,
                                                    std::uint16_t bits, std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    const std::uint16_t block_align = static_cast<std::uint16_t>(channels * bits / 8);
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[4], data_bytes == kWavStreamingSize ? kWavStreamingSize : 36u + data_bytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(&h[16], 16);
    put16(&h[20], 1);  // PCM
    put16(&h[22], channels);
    put32(&h[24], rate);
    put32(&h[28], rate * block_align);
    put16(&h[32], block_align);
    put16(&h[34], bits);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], data_bytes);
    return h;
}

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
    seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    const auto h = wavHeader(rate, 2, 16, seekable_ ? 0 : kWavStreamingSize);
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
    const auto h = wavHeader(rate_, 2, 16, static_cast<std::uint32_t>(data_bytes_));
    return ::pwrite(fd_, &h[4], 4, 4) == 4 && ::pwrite(fd_, &h[40], 4, 40) == 4;
}

bool AudioSink::write(const std::uint8_t* data, std::size_t bytes, std::string& error) {
    if (fd_ < 0) return false;
    if (wav_ && data_bytes_ + bytes > kWavMaxDataBytes) {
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
    if (own_fd_ && ::close(fd_) != 0 && ok) {
        error = std::string("cannot close the WAV file: ") + std::strerror(errno);
        ok = false;
    }
    fd_ = -1;
    return ok;
}

}  // namespace quorvel::ctl
