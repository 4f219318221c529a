#pragma once

#include <algorithm>
#include <cstdint>

#include "common/engine_state.h"

namespace quorvel {

// Hands the play ring's pages back to the kernel (they read as zero after), so
// that the ring takes memory only while a playback runs; the next producer to
// fill it gets fresh pages. Either producer calls it from its own thread, while
// it fills nothing, once a playback of its own has ended, it has freed the
// output lock and the engine has advanced two blocks since (the block the
// engine was sending then is out).
//
// The pages go back a block's worth at a time, each only while nothing in the
// ring can still sound or be filled: the output lock is free, neither producer
// is asked to play (recmode is not "play", playmode is idle or browsing) and no
// block is flagged (the engine has passed every block a producer flagged). The
// hand-back stops at the first block at which one of these fails, since a
// producer may be about to fill the ring. True when the whole ring went back.
bool handBackPlayRing(EngineState& s);

// A player's position as the status reports it (rectime, playtime), from the
// frames it has accounted less those still ahead of the engine: never below 0
// (before the engine has sent the first block of a playback, or of a file) and
// never past end, the frames of what plays (negative: not known yet).
inline std::uint32_t reportedPosition(std::int64_t frames, std::int64_t end) {
    if (end >= 0) frames = std::min(frames, end);
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(frames, 0, UINT32_MAX));
}

}  // namespace quorvel
