#pragma once

namespace quorvel {

// The process: command line, daemon mode, start-up, then the control loop for
// the rest of its life. Returns only to exit during start-up.
int runService(int argc, char** argv);

}  // namespace quorvel
