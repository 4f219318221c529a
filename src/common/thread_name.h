#pragma once

namespace quorvel {

// Names the calling thread after its entry function (AudioStream, RecFileWrite,
// ...), so that top, ps and the CPU benchmark tell the service's threads apart.
// A thread name holds 15 characters: a longer one is cut ("AudioDeviceWrit").
void nameThisThread(const char* entry);

}  // namespace quorvel
