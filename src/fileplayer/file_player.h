#pragma once

#include "common/context.h"

namespace quorvel {

// Thread entry of the file player: a producer of the play ring, started by the
// playback engine at every device open with mp3run at 1. It takes one
// mp3playrequest per block the engine advances and sets mp3run to 0 as its last
// act once the engine has set it to 2.
void PlayFileReadMp3(const Context& ctx);

}  // namespace quorvel
