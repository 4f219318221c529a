#pragma once

// What the capture stream of the virtual interface delivers: the test pattern (pattern.h),
// the frames of a raw file, or a sine per channel for demonstrations.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control.h"

namespace quorvel::vif {

// The sine source: channel c sounds at kSineBaseHz * (c mod 32 + 1), every channel
// kSineStepDb quieter than the one before, starting kSineTopDb below full scale, so the
// meters of a demo show a staircase and each channel can be told by ear.
inline constexpr double kSineBaseHz = 110.0;
inline constexpr double kSineTopDb = -6.0;
inline constexpr double kSineStepDb = -1.0;

class CaptureSource {
  public:
    CaptureSource() = default;
    ~CaptureSource();
    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

    // Opens what choice names for frames of `channels` channels. Returns 0 or a negative
    // error code with a reason in `why` (a missing file, a file shorter than one frame).
    int open(const SourceChoice& choice, unsigned channels, std::string& why);
    void setRate(unsigned rate) { rate_ = rate; }

    // Writes `frames` frames into areas at offset, the first being frame number `first` of
    // the source's timeline.
    void fill(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
              snd_pcm_uframes_t frames, std::uint64_t first);

  private:
    void fillPattern(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                     snd_pcm_uframes_t frames, std::uint64_t first) const;
    void fillSine(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                  snd_pcm_uframes_t frames, std::uint64_t first) const;
    void fillFile(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                  snd_pcm_uframes_t frames, std::uint64_t first);

    SourceChoice::Kind kind_ = SourceChoice::Kind::Pattern;
    unsigned channels_ = 0;
    unsigned rate_ = 48000;
    int fd_ = -1;
    std::uint64_t file_frames_ = 0;
    std::vector<std::int32_t> chunk_;  // file frames on their way into the areas
};

// The address of a channel's sample at frame `frame` of an area.
inline std::int32_t* sampleAt(const snd_pcm_channel_area_t& area, std::uint64_t frame) {
    const std::uint64_t bit = area.first + static_cast<std::uint64_t>(area.step) * frame;
    return reinterpret_cast<std::int32_t*>(static_cast<char*>(area.addr) + bit / 8);
}

}  // namespace quorvel::vif
