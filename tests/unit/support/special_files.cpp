/*
 * Creates special files through the matching system calls, and runs a watchdog thread that frees
 * readers stuck opening a FIFO. The thread sleeps on a condition variable until its time is up or
 * the destructor stops it.
 */
#include "support/special_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace quorvel::test {

bool makeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0644) == 0;
}

bool makeSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, as the copy includes the terminating zero.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The socket's file stays once the socket is closed.
    const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return made;
}

bool makeDeviceNode(const std::string& path) {
    return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;  // as /dev/zero
}

bool makeSymlink(const std::string& target, const std::string& path) {
    return ::symlink(target.c_str(), path.c_str()) == 0;
}

FifoWatchdog::FifoWatchdog(std::vector<std::string> fifos) : fifos_(std::move(fifos)) {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mu_);
        auto wait = std::chrono::seconds(20);
        // wait_for returns the predicate's value, so the body runs only after a full timeout, not
        // on a stray wakeup.
        while (!done_.wait_for(lock, wait, [this] { return stop_; })) {
            // A writer that opens without waiting succeeds only while a reader
            // is in its open, and lets that open return.
            for (const std::string& fifo : fifos_) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    fired_ = true;
                    ::close(fd);
                }
            }
            // After the first 20 seconds it tries every second, so a later blocking open is
            // released soon as well.
            wait = std::chrono::seconds(1);
        }
    });
}

FifoWatchdog::~FifoWatchdog() {
    {
        // Setting stop_ under the mutex keeps the notification from falling between the thread's
        // check and its sleep. The join then keeps the members alive until the thread is done.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    done_.notify_all();
    thread_.join();
}

}  // namespace quorvel::test
