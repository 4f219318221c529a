#pragma once

namespace quorvel {

// Ends the process at once with status: standard output and standard error are
// flushed, but nothing is torn down under the threads that are still running.
// For the failures the service cannot run without (a socket that cannot be had
// once the threads run); the orderly end on a stop signal is Service::stop().
[[noreturn]] void endProcess(int status);

}  // namespace quorvel
