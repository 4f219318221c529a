#include "control/update_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

namespace {

// Read and write for its owner only: no other local user can speak for the
// updater (the progress the app shows) nor read what it says.
constexpr mode_t kFifoMode = 0600;
constexpr int kAttempts = 5;

// Whether fd is a FIFO of this process's user that nobody else may open.
bool isOurFifo(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

UpdateFifo openUpdateFifo(const std::string& path) {
    UpdateFifo out;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), kFifoMode) != 0) {
            // Something new in its place already: removed on the next try.
            out.failure = UpdateFifoFailure::kCreate;
            if (errno == EEXIST) continue;
            return out;
        }
        // Never through a link, and only the FIFO just made: one put in its
        // place meanwhile is someone else's.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd && isOurFifo(fd.get()) && ::fchmod(fd.get(), kFifoMode) == 0) {
            out.fd = std::move(fd);
            out.failure = UpdateFifoFailure::kNone;
            return out;
        }
        out.failure = UpdateFifoFailure::kOpen;
    }
    return out;
}

}  // namespace quorvel
