#include "fileplayer/file_player.h"

namespace quorvel {

// Keeps the producer contract and never fills the ring, so that the engine
// keeps moving while there is nothing to play from the stick.
void PlayFileReadMp3(const Context& ctx) {
    EngineState& s = ctx.state;
    while (s.mp3run.load() == 1) {
        s.mp3playrequest.wait();
        s.playtime.store(0);
        if (s.playlock.load() == kLockFilePlayer) s.playlock.store(kLockFree);
    }
    s.mp3run.store(0);
}

}  // namespace quorvel
