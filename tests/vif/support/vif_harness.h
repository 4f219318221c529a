#pragma once

// What the virtual interface tests share: a control directory per test, the event log as
// records, the service's exact open sequence, pattern checks and running alsa-utils.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvel::test::vif {

inline constexpr unsigned long kServiceBufferFrames = 8192;
inline constexpr unsigned kServicePeriods = 4;
inline constexpr unsigned long kServiceBlockFrames = 2048;

const char* streamName(snd_pcm_stream_t stream);

// Names the cases of a table test after their `label`.
struct CaseLabel {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& case_info) const {
        return case_info.param.label;
    }
};

// One line of the event log: "<stream> <event> key=value ...".
struct Event {
    std::string stream;
    std::string name;
    std::map<std::string, std::string> fields;

    std::string field(const std::string& key) const;
    long long number(const std::string& key) const;  // -1 when absent
};

// A control directory in a fresh temporary directory; QUORVEL_VIF_DIR names it while the
// object lives, so every open in the test reads it.
class ControlDir {
  public:
    ControlDir();
    ~ControlDir();
    ControlDir(const ControlDir&) = delete;
    ControlDir& operator=(const ControlDir&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    void set(const std::string& name, const std::string& contents = "");
    void remove(const std::string& name);
    bool exists(const std::string& name) const;

    std::vector<Event> events() const;
    // The events of one stream with one name.
    std::vector<Event> events(const std::string& stream, const std::string& name) const;

  private:
    TempDir dir_;
};

std::vector<Event> readEvents(const std::string& path);

// A PCM handle that is closed however the test ends.
class Pcm {
  public:
    Pcm() = default;
    ~Pcm() { close(); }
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;

    int open(const char* name, snd_pcm_stream_t stream, int mode = 0);
    int openLconf(const char* name, snd_pcm_stream_t stream, snd_config_t* conf);
    void close();
    snd_pcm_t* get() const { return handle_; }
    snd_pcm_stream_t stream() const { return stream_; }

  private:
    snd_pcm_t* handle_ = nullptr;
    snd_pcm_stream_t stream_ = SND_PCM_STREAM_CAPTURE;
};

// What the service's hardware-parameter pass ends with.
struct Grant {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned periods = 0;  // read back before snd_pcm_hw_params, as the service does
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    int hw_params = 0;  // the result of snd_pcm_hw_params
    int prepare = 0;
};

// The service's calls, in its order (src/common/alsa_pcm.cpp): access RW interleaved,
// S32_LE, channels near, rate near, buffer 8192, 4 periods, read the period count back,
// install, prepare; kept here too because the tests need the handle and the results the
// service does not look at.
Grant configureLikeService(snd_pcm_t* pcm, unsigned channels, unsigned rate);

// One block of the service: readi or writei of `frames` frames of `channels` channels.
long transferBlock(Pcm& pcm, std::vector<std::int32_t>& buffer, unsigned channels,
                   unsigned long frames = kServiceBlockFrames);

// Checks interleaved samples against the capture pattern: channel c in every frame, the
// frame counter going up by one from `first_frame` (mod 2^19; when not given, from the
// first frame's), also in the 24-bit and 16-bit views the service keeps.
::testing::AssertionResult isPattern(const std::vector<std::int32_t>& samples, unsigned channels,
                                     std::optional<std::uint32_t> first_frame = std::nullopt);

std::vector<std::int32_t> readSamples(const std::string& path);
void writeSamples(const std::string& path, const std::vector<std::int32_t>& samples);
// Samples that differ from frame to frame and channel to channel, and from any pattern.
std::vector<std::int32_t> testSignal(std::size_t frames, unsigned channels, std::uint32_t seed);

double monotonicSeconds();
double processCpuSeconds();

// A finished child process.
struct Outcome {
    int exit_code = -1;
    std::string err;  // its standard error
    double seconds = 0;
};

// Runs argv (searched on PATH) with this process's environment and waits for it.
Outcome runCommand(const std::vector<std::string>& argv, const std::string& scratch_dir);

}  // namespace quorvel::test::vif
