/*
 * Fills in the shared state's starting values and turns the four arming bytes into one 32-bit word
 * and back. The mode snapshot builds on that word, cut to the granted inputs. No lock is taken, so
 * a result of several loads can mix different moments.
 */
#include "common/engine_state.h"

#include <new>

#include "protocol/little_endian.h"

namespace quorvel {

EngineState::EngineState() {
    // A default of 0 would be a valid descriptor, so empty entries need -1.
    for (auto& fd : recordfile) fd.store(-1);
    for (auto& fd : playfile) fd.store(-1);
    for (auto& g : slot_geometry) g.store(kFullGeometry);
}

std::unique_ptr<std::atomic<std::int16_t>[]> allocateMeterArray() {
    std::unique_ptr<std::atomic<std::int16_t>[]> meters(
        new (std::nothrow) std::atomic<std::int16_t>[kMaxChannels]);
    if (meters)
        for (int c = 0; c < kMaxChannels; ++c) meters[c].store(0);
    return meters;
}

std::uint32_t armedMask(const EngineState& s) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = s.rec_channelmode[i].load();
    return loadLe32(bytes);
}

protocol::Modes modesOf(const EngineState& s) {
    protocol::Modes m;
    m.recmode = s.recmode.load();
    m.playmode = s.playmode.load();
    m.rec_listen = s.rec_listen.load();
    m.recorder_open = s.reclock.load() != kRecUnlocked;
    // Loaded once, so the two holder flags below can never both be true.
    const int playlock = s.playlock.load();
    m.multitrack_holds = playlock == kLockMultitrack;
    m.file_player_holds = playlock == kLockFilePlayer;
    m.input_armed = armedWithinGrant(s) != 0;
    return m;
}

std::uint32_t armedWithinGrant(const EngineState& s) {
    const int channels = s.recchannels();
    // Shifting by 32 would be undefined, hence the separate case; 8 channels give 0xFF.
    const std::uint32_t granted = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
    return armedMask(s) & granted;
}

void wakeIdleThreads(EngineState& s) {
    // Counted before notifying, so a thread about to wait on the old value returns at once.
    s.idle_wake.fetch_add(1);
    // Without a thread resting, no system call is made.
    s.idle_wake.notify_all();
}

void setArmedMask(EngineState& s, std::uint32_t mask) {
    std::uint8_t bytes[4];
    storeLe32(bytes, mask);
    for (int i = 0; i < 4; ++i) s.rec_channelmode[i].store(bytes[i]);
}

}  // namespace quorvel
