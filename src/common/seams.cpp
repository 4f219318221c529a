#include "common/seams.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {

// Starts argv[0] (path, or found on PATH when search) with every signal
// unblocked and at its default action: the service's threads hold the stop
// signals blocked for the control loop, and the commands it starts (the updater
// among them) must still end on them. The process, or -1.
pid_t spawn(const char* path, const char* const* argv, bool search) {
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    char* const* args = const_cast<char* const*>(argv);
    const int spawned = search ? ::posix_spawnp(&pid, path, nullptr, &attr, args, environ)
                               : ::posix_spawn(&pid, path, nullptr, &attr, args, environ);
    ::posix_spawnattr_destroy(&attr);
    return spawned == 0 ? pid : -1;
}

// system(), with the signals as spawn() leaves them.
int runShell(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const pid_t pid = spawn("/bin/sh", argv, false);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// The programs started without waiting that have not been collected yet.
class Started {
  public:
    void start(const char* program) {
        std::lock_guard<std::mutex> lock(mu_);
        // Those that have ended are collected, so that none is left a zombie.
        std::erase_if(running_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
        const char* argv[] = {program, nullptr};
        const pid_t pid = spawn(program, argv, true);
        if (pid > 0) running_.push_back(pid);
    }

  private:
    std::mutex mu_;
    std::vector<pid_t> running_;
};

}  // namespace

Seams Seams::real() {
    Seams s;
    s.shell = runShell;
    s.start = [started = std::make_shared<Started>()](const char* program) {
        started->start(program);
    };
    s.sleep_us = [](unsigned us) { ::usleep(us); };
    s.local_time = [] {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        return tm;
    };
    s.monotonic_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    s.make_pcm = [] { return makeAlsaPcm(); };
    return s;
}

}  // namespace quorvel
