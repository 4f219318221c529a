#pragma once

#include <atomic>
#include <cstdint>

#include "common/context.h"
#include "common/decoder.h"

namespace quorvel {

// The length probe: measures the media list entries that the status reply asks
// for (EngineState::probe_request), one at a time, on a thread of its own.
// Opening a file on the stick may take any time (a slow or failing stick, a
// tag of hundreds of MiB ahead of the audio): only the lengths wait for it,
// never a reply or a command.
class LengthProbe {
  public:
    // mpg123_init must have run.
    explicit LengthProbe(const Context& ctx);

    // Measures the entry asked for, if one is; true when it measured one.
    bool step();
    // Steps until stop is set, resting while nothing is asked for.
    void run(const std::atomic<bool>* stop = nullptr);

    // Measures media list entry `entry`: its length in frames at actualRate
    // and its kind, or nothing when its file cannot be opened (the entry is
    // then tried again the next time it is asked for).
    void measure(int entry);

  private:
    Context ctx_;
    DecoderHandle mpghandle_;
};

// Asks the probe to measure entry, unless it is busy with another one.
void requestProbe(EngineState& s, int entry);
// Wakes a resting probe without asking for an entry, so that it looks at its
// stop flag.
void wakeProbe(EngineState& s);

// The bytes at the end of an MP3 file of file_bytes that are tags, not audio:
// an ID3v1 tag and an APEv2 tag before it or in its place. tail holds the
// file's last tail_bytes bytes (up to kTrailingTagProbeBytes).
constexpr std::size_t kTrailingTagProbeBytes = 160;
std::uint64_t trailingTagBytes(const std::uint8_t* tail, std::size_t tail_bytes,
                               std::uint64_t file_bytes);

// Thread entry of the length probe; returns once stop is set (and the probe woken).
void ProbeLengths(const Context& ctx, const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel
