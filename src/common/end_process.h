#pragma once

namespace quorvel {

// Ends the process at once with status: standard output and standard error are
// flushed, but nothing is torn down under the threads that are still running
// (the service has no orderly shutdown). For the failures the service cannot
// run without: a buffer or socket that cannot be had at a thread's start.
[[noreturn]] void endProcess(int status);

}  // namespace quorvel
