#pragma once

// Where the playback stream of the virtual interface puts what it is given: every frame
// written is appended to a raw S32_LE interleaved file, so a test can compare, bit for bit,
// what a client played. Frames are appended when the client writes them into the buffer,
// which is up to one buffer ahead of the device clock.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::vif {

class PlaybackSink {
  public:
    PlaybackSink() = default;
    ~PlaybackSink();
    PlaybackSink(const PlaybackSink&) = delete;
    PlaybackSink& operator=(const PlaybackSink&) = delete;

    // Opens (creating it) the sink file for appending; returns 0 or a negative errno.
    int open(const std::string& path, unsigned channels);
    bool active() const { return fd_ >= 0; }

    // Bytes in the file before the next append (the file may hold earlier streams' frames).
    std::uint64_t bytes() const { return bytes_; }

    // Appends `frames` frames from areas at offset. Returns 0 or a negative errno; a
    // failing sink does not stop the stream, the caller reports it.
    int append(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
               snd_pcm_uframes_t frames);

  private:
    int writeAll(const void* data, std::size_t size);

    int fd_ = -1;
    unsigned channels_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<std::int32_t> chunk_;  // frames gathered from non-interleaved areas
};

}  // namespace quorvel::vif
