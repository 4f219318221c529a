#pragma once

#include "common/seams.h"
#include "common/settings.h"
#include "playback/playback_engine.h"

namespace quorvel {

// The producers of the play ring in the service: the multitrack player and the
// file player.
PlayProducers playProducers();

// The process: command line, daemon mode, start-up, then the control loop for
// the rest of its life. Returns only to exit during start-up.
int runService(int argc, char** argv);
int runService(int argc, char** argv, const Settings& settings, const Seams& seams);

}  // namespace quorvel
