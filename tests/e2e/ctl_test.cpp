// quorvel-ctl against the real service, as the installer uses it on the board.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace quorvel::e2e {
namespace {

struct CtlRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs quorvel-ctl with args; after interrupt_ms (when > 0) it gets SIGINT, and
// after timeout_ms SIGKILL.
CtlRun runCtl(const std::vector<std::string>& args, int interrupt_ms = 0, int timeout_ms = 20000) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    std::vector<std::string> store{QUORVEL_CTL_BINARY};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    CtlRun run;
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false, killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        ::poll(fds, 2, 50);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[8192];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        if (interrupt_ms > 0 && !interrupted && ms >= interrupt_ms) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        if (!killed && ms >= timeout_ms) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return run;
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

class CtlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(svc.waitForLine("Server-Waiting and listening...", 10000));
    }
    ServiceProcess svc;
};

TEST_F(CtlTest, SendAndStatus) {
    auto run = runCtl({"send", "rec_toggle_3", "listen_L_4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "armed        3\n")) << run.out;
    EXPECT_TRUE(has(run.out, "monitor      inputs 4 / 7\n")) << run.out;
    EXPECT_TRUE(has(run.out, "rate         ")) << run.out;
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"rec_toggle_3\"", 2000));
    EXPECT_TRUE(svc.waitForLine("rec_channelmode[0] = 8", 2000));

    run = runCtl({"status", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "\"armed\":[3]")) << run.out;
    EXPECT_TRUE(has(run.out, "\"listen\":[4,7]")) << run.out;
    EXPECT_TRUE(has(run.out, "\"recmode_name\":\"stopped\"")) << run.out;

    // A misspelt word is refused before anything is sent, unless forced.
    run = runCtl({"send", "rec_recrod"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(has(run.err, "unknown command 'rec_recrod'")) << run.err;
    run = runCtl({"send", "--force", "rec_recrod"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.err, "warning: unknown command 'rec_recrod', sent anyway"));
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"rec_recrod\"", 2000));
    // Only the forced one reached the service.
    const auto lines = svc.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server-Packet contains \"rec_recrod\""), 1);

    run = runCtl({"recordings"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "no recording\n");
}

TEST_F(CtlTest, LsAndWatchWithoutATerminal) {
    auto run = runCtl({"ls"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // the file player has no list to show
    EXPECT_TRUE(has(run.err, "the media list is empty")) << run.err;

    run = runCtl({"watch", "--count", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    int lines = 0;
    for (std::size_t at = 0;
         (at = run.out.find("rec=stopped 0:00:00.000 play=", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 3) << run.out;

    // Interrupted, watch ends cleanly.
    run = runCtl({"watch"}, 700);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
}

TEST_F(CtlTest, NoAnswerIsAClearError) {
    svc.signal(SIGSTOP);
    const auto run = runCtl({"--timeout", "500", "status"});
    svc.signal(SIGCONT);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorvel-ctl: no answer from 127.0.0.1:20333 within 0.5 s\n");
}

}  // namespace
}  // namespace quorvel::e2e
