#pragma once

#include <climits>
#include <string>

#include "common/handles.h"

namespace quorvel {

// The files and folders of the USB stick, as the media browser lists them and
// the file player and the status reply's length probe open them. Anything on
// the stick can be a symbolic link, a FIFO or a device node, whatever its name:
// symbolic links are followed only as far as they stay within the media root,
// and only regular files are ever read.

// Where path leads, every symbolic link followed, into real; false when that
// is outside root (the root itself counts as inside) or cannot be resolved.
bool resolveInMedia(const std::string& root, const char* path, char (&real)[PATH_MAX]);

// Opens path for reading when it leads to a regular file within root. The open
// never waits (a FIFO or a device node is never read, nor even opened when it
// is one before the open), and the descriptor is close-on-exec and blocking
// again for the reads that follow. Invalid when any of that fails.
UniqueFd openMediaFile(const std::string& root, const char* path);

}  // namespace quorvel
