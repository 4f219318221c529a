#include "common/engine_state.h"

#include <new>

namespace quorvel {

EngineState::EngineState() {
    for (auto& fd : recordfile) fd.store(-1);
    for (auto& fd : playfile) fd.store(-1);
}

std::unique_ptr<std::atomic<std::int16_t>[]> allocateMeterArray() {
    std::unique_ptr<std::atomic<std::int16_t>[]> meters(
        new (std::nothrow) std::atomic<std::int16_t>[kMaxChannels]);
    if (meters)
        for (int c = 0; c < kMaxChannels; ++c) meters[c].store(0);
    return meters;
}

std::uint32_t armedMask(const EngineState& s) {
    std::uint32_t mask = 0;
    for (int i = 0; i < 4; ++i)
        mask |= static_cast<std::uint32_t>(s.rec_channelmode[i].load()) << (8 * i);
    return mask;
}

void setArmedMask(EngineState& s, std::uint32_t mask) {
    for (int i = 0; i < 4; ++i)
        s.rec_channelmode[i].store(static_cast<std::uint8_t>(mask >> (8 * i)));
}

}  // namespace quorvel
