#include "common/play_ring.h"

#include <algorithm>
#include <cstddef>

namespace quorvel {

namespace {

// The play modes in which the file player fills nothing and is about to fill
// nothing: idle, or browsing the stick.
bool filePlayerFillsNothing(int playmode) {
    return playmode == kPlayIdle || playmode == kPlayDirectory || playmode == kPlayUp ||
           playmode == kPlayList;
}

bool nothingCanSound(const EngineState& s) {
    if (s.playlock.load() != kLockFree || s.recmode.load() == kRecPlaying ||
        !filePlayerFillsNothing(s.playmode.load()))
        return false;
    return std::none_of(std::begin(s.playbufferOK), std::end(s.playbufferOK),
                        [](const std::atomic<int>& flag) { return flag.load() != 0; });
}

}  // namespace

bool handBackPlayRing(EngineState& s) {
    PageBuffer& ring = s.playbuffer;
    if (!ring) return false;
    for (std::size_t at = 0; at < ring.size(); at += kMaxBlockBytes) {
        if (!nothingCanSound(s)) return false;
        ring.release(at, std::min<std::size_t>(kMaxBlockBytes, ring.size() - at));
    }
    return true;
}

}  // namespace quorvel
