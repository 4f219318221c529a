#pragma once

#include <string>

#include "common/handles.h"

namespace quorvel {

// The update FIFO, through which the updater reports its progress. It lies in
// /tmp, where any local user may create files, so nothing found at its path is
// trusted: whatever is there (a FIFO another user left writable for all, a
// file, a link) is removed, and a FIFO only its owner (the service's user,
// root) may read and write takes its place. Opened for reading without
// waiting for a writer, close-on-exec.
enum class UpdateFifoFailure {
    kNone,
    kCreate,  // no FIFO could be made at the path
    kOpen,    // it could not be opened, or what was opened was not the FIFO made
};
struct UpdateFifo {
    UniqueFd fd;
    UpdateFifoFailure failure = UpdateFifoFailure::kNone;
};

// Makes and opens the FIFO at path. Another user who puts something of their
// own there between the removal and the creation, or between the creation and
// the open, makes it try again, a few times at most.
UpdateFifo openUpdateFifo(const std::string& path);

}  // namespace quorvel
