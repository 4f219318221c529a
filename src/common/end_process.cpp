/*
 * Flushes stdio first, because _exit would discard whatever is still buffered.
 */
#include "common/end_process.h"

#include <unistd.h>

#include <cstdio>

namespace quorvel {

void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace quorvel
