#pragma once

#include <atomic>
#include <cstdint>

#include "common/context.h"

namespace quorvel {

// The output peak meters: after each device write of a ring block the meter
// thread measures the buffer the engine wrote last (pbuffer_n) and raises
// meter_play; the status reply halves the values after sending them, so each
// is a decaying peak hold. Silence would raise nothing: the engine does not
// post playmeter for it.
class PlayMeters {
  public:
    explicit PlayMeters(const Context& ctx) : ctx_(ctx) {}

    // One wait on playmeter. Measures only when no further write is waiting, so
    // the meters follow the most recent write. False once stop is set.
    bool step(const std::atomic<bool>* stop = nullptr);
    // Raises meter_play from one block of playchannels channels; the entries
    // from playchannels up read 0.
    void measure(const std::uint8_t* block);
    // The entries from playchannels up read 0.
    void clearBeyondTheDevice();
    // clearBeyondTheDevice(), then steps until stopped.
    void run(const std::atomic<bool>* stop = nullptr);

  private:
    Context ctx_;
};

// Thread entry of the play meters, started by the playback engine at its first
// device open; it returns once stop is set and playmeter posted.
void PlayMeterCalc(const Context& ctx, const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel
