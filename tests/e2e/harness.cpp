/*
 * Runs the service under test as a child process and gives the tests its output, its exit status
 * and the calls logged by stubs. The constructor forks and executes the binary with both output
 * streams on pipes, and one reader thread per pipe gathers what arrives. Those threads share the
 * line list and the error text with the query methods under one mutex, and a condition variable
 * wakes waiting tests. Destruction kills a child that is still running, joins the readers and then
 * checks the error text for sanitizer reports.
 */
#include "harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include "support/argv.h"

namespace quorvel::e2e {

using Clock = std::chrono::steady_clock;

ServiceProcess::ServiceProcess(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
    // Comes before the fork, so nothing is started outside the sandbox.
    requireSandbox();
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    std::vector<std::string> argv_store{serviceBinary()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv = test::argvOf(argv_store);

    // The argument array is built before this point, so the child only has to set up its signals,
    // descriptors and environment before the exec.
    pid_ = ::fork();
    if (pid_ == 0) {
        // As systemd starts a service: every signal at its default and none
        // blocked. A test binary started in the background by a shell (as the
        // sandbox starts it) ignores SIGINT and SIGQUIT, and a child would
        // inherit that.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        ::setenv("ALSA_CONFIG_PATH", QUORVEL_VIF_ALSA_CONFIG_PATH, 1);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::execv(argv[0], argv.data());
        // Reached only when the exec fails. _Exit skips the exit handlers and stdio buffers copied
        // from the test process, and waitExit then reports 127.
        std::_Exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The descriptor is captured by value because the array is gone once the constructor returns;
    // collect closes it.
    out_reader_ = std::thread([this, fd = out[0]] { collect(fd, true); });
    err_reader_ = std::thread([this, fd = err[0]] { collect(fd, false); });
}

ServiceProcess::~ServiceProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        waitExit(5000);
    }
    // The readers end when every holder of the pipes has gone (a daemon child
    // closes them when it detaches).
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // Read without the mutex, which is fine only after both joins.
    expectNoSanitizerReport("the service", errors_);
}

// Counts the descriptors whose link target starts with dir as plain text, so "/a/b" also counts
// "/a/bc". A process that has gone gives 0.
int openFilesBelow(pid_t pid, const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind(dir, 0) == 0) ++n;
    }
    return n;
}

void expectNoSanitizerReport(const std::string& who, const std::string& errors) {
    for (const char* marker : {"Sanitizer", "runtime error:"})
        if (errors.find(marker) != std::string::npos) {
            ADD_FAILURE() << who << " reported:\n" << errors;
            return;
        }
}

// Reads until end of file or an error. A chunk may end inside a line: "ab\ncd" stores "ab" and
// keeps "cd" in partial_ until its newline arrives, so an unterminated last line never reaches
// lines_.
void ServiceProcess::collect(int fd, bool is_stdout) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        if (is_stdout) {
            partial_.append(buf, static_cast<std::size_t>(n));
            std::size_t pos;
            while ((pos = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, pos));
                partial_.erase(0, pos + 1);
            }
        } else {
            errors_.append(buf, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
    }
    ::close(fd);
}

// Matches needle anywhere in a line, starting at index from. Taking lines().size() before sending
// a command keeps older output from matching.
bool ServiceProcess::waitForLine(const std::string& needle, int timeout_ms, std::size_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t checked = from;
    for (;;) {
        for (; checked < lines_.size(); ++checked)
            if (lines_[checked].find(needle) != std::string::npos) return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A line may have been added between the timeout and getting the lock back, so the
            // rest is checked once more.
            for (; checked < lines_.size(); ++checked)
                if (lines_[checked].find(needle) != std::string::npos) return true;
            return false;
        }
    }
}

long ServiceProcess::findLine(const std::string& needle, std::size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(needle) != std::string::npos) return static_cast<long>(i);
    return -1;
}

int ServiceProcess::countLines(const std::string& needle, std::size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(needle) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> ServiceProcess::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::string ServiceProcess::errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

// Polls every 10 ms and returns -1 on timeout, after which it may be called again. The status is
// cached because a child can be reaped only once.
int ServiceProcess::waitExit(int timeout_ms) {
    if (reaped_) return status_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Death by a signal is reported the shell's way: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (Clock::now() >= deadline) return -1;
        ::usleep(10000);
    }
}

void ServiceProcess::signal(int sig) {
    // After reaping, the kernel may give the pid to another process.
    if (reaped_) return;
    ::kill(pid_, sig);
    if (sig != SIGSTOP) return;
    // The stop takes effect when the kernel next handles the process: until its
    // state says so, it may still send a reply.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself contain spaces or ")", so the last
        // ")" is the reliable mark; the state letter is two characters after it.
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return;
        ::usleep(10000);
    }
}

std::string serviceBinary() {
    return QUORVEL_BINARY;
}

// Rereads the whole log on each call; an unset variable or an unreadable file gives an empty list.
std::vector<std::string> stubCalls() {
    const char* path = std::getenv("QUORVEL_STUB_LOG");
    std::vector<std::string> calls;
    if (path == nullptr) return calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

// Compares whole lines, unlike waitForLine, and also accepts a call logged before the wait began.
// The log is checked at least once, even with a timeout of 0.
bool waitForStubCall(const std::string& expected, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        for (const auto& call : stubCalls())
            if (call == expected) return true;
        ::usleep(20000);
    } while (Clock::now() < deadline);
    return false;
}

// Ends the whole test process with status 2 rather than failing one test.
void requireSandbox() {
    const char* in = std::getenv("QUORVEL_IN_SANDBOX");
    if (in == nullptr || std::strcmp(in, "1") != 0) {
        std::fprintf(stderr, "end-to-end tests run only inside tests/e2e/sandbox.sh\n");
        std::_Exit(2);
    }
}

}  // namespace quorvel::e2e
