#include "playback/play_meters.h"

#include <limits>

#include "common/meter_kernel.h"

namespace quorvel {

bool PlayMeters::step(const std::atomic<bool>* stop) {
    EngineState& s = ctx_.state;
    s.playmeter.wait();
    if (stop != nullptr && stop->load()) return false;
    if (s.playmeter.value() != 0) return true;  // a later write is waiting: measure that one
    if (const std::uint8_t* block = s.pbuffer_n.load()) measure(block);
    return true;
}

// An advisory read (docs/data-races.md): a producer may be refilling the block
// the engine has just sent, so a reading may take part of what comes next.
void PlayMeters::measure(const std::uint8_t* block) {
    EngineState& s = ctx_.state;
    const DeviceGeometry g = s.play_geometry.load();
    const int channels = g.channels;
    std::int16_t peaks[kMaxChannels];
    for (auto& peak : peaks) peak = std::numeric_limits<std::int16_t>::min();
    blockPeaks(block, g.stride, channels, kBlockFrames, peaks);
    for (int c = 0; c < kMaxChannels; ++c) {
        if (c >= channels) {
            s.meter_play[c].store(0);
        } else if (peaks[c] > s.meter_play[c].load()) {
            s.meter_play[c].store(peaks[c]);
        }
    }
}

void PlayMeters::clearBeyondTheDevice() {
    EngineState& s = ctx_.state;
    for (int c = s.playchannels(); c < kMaxChannels; ++c) s.meter_play[c].store(0);
}

void PlayMeters::run(const std::atomic<bool>* stop) {
    // At once, not at the first block a producer writes: the engine wakes
    // this thread only for those.
    clearBeyondTheDevice();
    while (step(stop)) {
    }
}

void PlayMeterCalc(const Context& ctx, const std::atomic<bool>* stop) {
    PlayMeters(ctx).run(stop);
}

}  // namespace quorvel
