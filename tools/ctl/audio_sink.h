#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/wav.h"

namespace quorvel::ctl {

// The largest data chunk a WAV file can state, in whole 16-bit stereo frames.
constexpr std::uint32_t kWavMaxDataBytes =
    (kWavUnknownSize - static_cast<std::uint32_t>(kWavDataAt - 8)) / 4u * 4u;

// Where the monitor's 16-bit stereo audio goes: a WAV file, or raw PCM to a
// descriptor (standard output, for aplay).
class AudioSink {
  public:
    AudioSink() = default;
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // A WAV file at path (created or truncated). A file that cannot seek (a
    // FIFO) gets the streaming sizes; a regular one has its header brought up
    // to date about once a second, so it stays readable if the client dies.
    bool openWav(const std::string& path, std::uint32_t rate, std::string& error);
    // Raw PCM to fd, which stays open.
    void openRaw(int fd);

    // Appends whole frames; false when the output is gone (a closed pipe, a
    // full disk) or the WAV size limit is reached, with the reason in error.
    bool write(const std::uint8_t* data, std::size_t bytes, std::string& error);
    // Writes the final sizes and closes a WAV file.
    bool finish(std::string& error);

    std::uint64_t dataBytes() const { return data_bytes_; }

  private:
    bool patchHeader();

    int fd_ = -1;
    bool own_fd_ = false;
    bool wav_ = false;
    bool seekable_ = false;
    std::uint32_t rate_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t patched_at_ = 0;
};

}  // namespace quorvel::ctl
