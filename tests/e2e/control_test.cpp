// The service binary as the app and the installer meet it: command line,
// start-up, the control socket, the update FIFO and the system commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "harness.h"
#include "support/temp_dir.h"
#include "support/udp.h"

namespace quorvel::e2e {
namespace {

using test::UdpPeer;

// An argument that merely begins with --version is accepted as well, so --version2 prints the
// version and exits with 0, while -v is refused with 1.
TEST(CommandLine, VersionUnknownArgument) {
    struct Case {
        const char* arg;
        int status;
        const char* line;
    } cases[] = {
        {"--version", 0, "Quorvel v1.5"},
        {"--version2", 0, "Quorvel v1.5"},
        {"-v", 1, "Unknown argument!"},
        {"x", 1, "Unknown argument!"},
    };
    for (const auto& c : cases) {
        ServiceProcess svc({c.arg});
        EXPECT_EQ(svc.waitExit(5000), c.status) << c.arg;
        // The result is left unchecked because the comparison below fails on a missing line, and
        // on any extra one.
        svc.waitForLine(c.line, 1000);
        EXPECT_EQ(svc.lines(), std::vector<std::string>{c.line}) << c.arg;
    }
}

// Replies from a service that has heard from app, within timeout_ms.
std::vector<std::uint8_t> askStatus(const UdpPeer& app, const std::string& text,
                                    int timeout_ms = 2000) {
    // This takes the next datagram to arrive, which may be one of the service's regular idle
    // replies. An empty vector means none came in time.
    app.sendTo(kControlPort, text);
    return app.receive(timeout_ms);
}

TEST(StartUp, LinesInOrderAndIdleRepliesToTheLatestSender) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.waitForLine("Server-Waiting and listening...", 10000));
    const char* expected[] = {"Start Server", "Server-socket() sockfd is OK...",
                              "Server-bind() is OK...", "Server-Waiting and listening..."};
    // Whole lines: the monitor stream's thread prints its own socket lines
    // meanwhile ("AudioServer-socket() ...").
    const auto lines = svc.lines();
    long previous = -1;
    for (const char* line : expected) {
        const long at = std::find(lines.begin(), lines.end(), line) - lines.begin();
        EXPECT_LT(at, static_cast<long>(lines.size())) << line;
        EXPECT_GT(at, previous) << line;
        previous = at;
    }
    // Also in the foreground the service works from "/" with umask 0.
    const std::string proc = "/proc/" + std::to_string(svc.pid());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    {
        std::ifstream status(proc + "/status");
        std::string line, umask;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0) umask = line.substr(6);
        EXPECT_EQ(umask.find_first_not_of(" \t0"), std::string::npos) << umask;
    }
    // The FIFO is there, and only its owner, the service's user, may open it.
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/fifo-quorvel-update", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    UdpPeer first, second;
    EXPECT_TRUE(first.receive(500).empty());  // nobody has spoken yet
    auto reply = askStatus(first, "hello");
    ASSERT_EQ(reply.size(), 512u);
    EXPECT_EQ(reply[0], 'd');
    EXPECT_EQ(reply[6], 6);
    EXPECT_EQ(reply[7], 7);
    EXPECT_EQ(reply[8], 0);
    EXPECT_EQ(reply[9], 1);
    EXPECT_EQ(reply[10], 0xFF);
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"hello\"", 2000));

    // About five replies a second while idle: 2 s give 7 to 12.
    const int idle = first.countFor(2000);
    EXPECT_GE(idle, 7);
    EXPECT_LE(idle, 12);

    reply = askStatus(second, "play_stop");
    ASSERT_EQ(reply.size(), 512u);
    first.countFor(300);  // a reply already under way may still reach the first client
    EXPECT_EQ(first.countFor(600), 0);
    EXPECT_GE(second.countFor(600), 1);
}

// Whether another local user (nobody, 65534) may write to the FIFO at path: the
// open is tried in a child that has become that user. Without a reader the
// open fails with ENXIO, after the permission has been granted.
bool anotherUserCanWrite(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const bool may = ::open(path.c_str(), O_WRONLY | O_NONBLOCK) >= 0 || errno == ENXIO;
        ::_exit(may ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An old FIFO, file or link at the path is replaced by a FIFO of the
// service's own. Another user's FIFO writable for all, left there to speak for
// the updater (any local account could set the progress to 100, "installed"),
// reaches nothing: the service reads a new one that nobody else may open.
TEST(StartUp, AnOldFifoFileOrLinkIsReplacedByOneNobodyElseCanOpen) {
    const std::string path = "/tmp/fifo-quorvel-update";
    const std::string victim = "/tmp/victim";
    for (const char* what : {"file", "link", "world-writable FIFO of another user"}) {
        SCOPED_TRACE(what);
        ::unlink(path.c_str());
        test::writeFile(victim, "keep");
        int planted = -1;
        if (std::string(what) == "file") {
            test::writeFile(path, "update-state 100");
        } else if (std::string(what) == "link") {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            ASSERT_TRUE(anotherUserCanWrite(path));
            planted = ::open(path.c_str(), O_RDWR | O_NONBLOCK);  // held by its owner
            ASSERT_GE(planted, 0);
        }
        ServiceProcess svc;
        ASSERT_TRUE(svc.waitForLine("Server-Waiting and listening...", 10000));
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_FALSE(anotherUserCanWrite(path));
        EXPECT_EQ(test::readFile(victim), "keep");
        UdpPeer app;
        if (planted >= 0) {
            const char fake[] = "update-state 100";
            EXPECT_EQ(::write(planted, fake, sizeof fake - 1),
                      static_cast<ssize_t>(sizeof fake - 1));
        }
        // The app sees no progress but the updater's own.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(askStatus(app, "status")[97], 0);
        if (planted >= 0) ::close(planted);
    }
}

TEST(ControlSocket, OddDatagramsAndTheUpdateProgress) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.waitForLine("Server-Waiting and listening...", 10000));
    UdpPeer app;
    // 511 characters are the longest text that comes through whole; of the 600 sent next, the last
    // 89 are cut off.
    const std::string longest(511, 'q');
    auto reply = askStatus(app, longest);
    ASSERT_EQ(reply.size(), 512u);
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"" + longest + "\"", 2000));
    reply = askStatus(app, std::string(600, 'r'));
    EXPECT_EQ(reply.size(), 512u);
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"" + std::string(511, 'r') + "\"", 2000));
    // An empty UDP datagram is still a packet, so it is logged and answered like the others.
    reply = askStatus(app, "");
    EXPECT_EQ(reply.size(), 512u);
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"\"", 2000));

    // The updater's progress reaches byte 97.
    const int fifo = ::open("/tmp/fifo-quorvel-update", O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when no process has the FIFO open for reading, so
    // success also shows that the service is listening on it.
    ASSERT_GE(fifo, 0);
    const char msg[] = "update-state 42";
    // The terminating zero is left out, so 15 bytes are written.
    ASSERT_EQ(::write(fifo, msg, sizeof msg - 1), static_cast<ssize_t>(sizeof msg - 1));
    bool seen = false;
    // Replies sent before the service read the FIFO still carry the old value, hence up to 20
    // tries. The size test comes first because a timeout gives an empty reply.
    for (int i = 0; i < 20 && !seen; ++i) {
        reply = app.receive(500);
        seen = reply.size() == 512u && reply[97] == 42;
    }
    EXPECT_TRUE(seen);
    ::close(fifo);
    EXPECT_EQ(svc.waitExit(0), -1);  // still running
}

TEST(SystemCommands, ClockShutdownAndRebootReachTheShell) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.waitForLine("Server-Waiting and listening...", 10000));
    UdpPeer app;
    EXPECT_TRUE(waitForStubCall("sync", 3000));  // the first housekeeping turn
    askStatus(app, "connect_2024-1-31_12:34:56");
    // Brackets enclose each argument: the date and time arrive as one, with month 1 padded to 01.
    EXPECT_TRUE(waitForStubCall("date [+%Y%m%d%T] [-s] [20240131 12:34:56]", 2500));
    // The logged command still has the quotes that the shell removes.
    EXPECT_TRUE(svc.waitForLine("date +%Y%m%d%T -s \"20240131 12:34:56\"", 1000));
    // The stub only records the call, so the same service is there to take the commands that
    // follow.
    askStatus(app, "system_quorvel-shutdown");
    EXPECT_TRUE(waitForStubCall("shutdown [now] [-h]", 2000));
    askStatus(app, "system_quorvel-reboot");
    EXPECT_TRUE(waitForStubCall("reboot", 2000));
    askStatus(app, "system_quorvel-update");
    EXPECT_TRUE(waitForStubCall("quorvel-update", 2500));
}

TEST(Daemon, ParentExitsAndTheChildAnswers) {
    // Whatever follows -D, in the same argument or after it, does not prevent the start.
    for (const char* arg : {"-D", "-Dfoo"}) {
        ServiceProcess parent({arg, "more", "args"});
        EXPECT_EQ(parent.waitExit(5000), 0) << arg;
        UdpPeer app;
        std::vector<std::uint8_t> reply;
        // The parent can exit before the child has its socket bound, and datagrams sent until then
        // are lost, so the request is repeated for up to about 10 s.
        for (int i = 0; i < 50 && reply.empty(); ++i) reply = askStatus(app, "hello", 200);
        EXPECT_EQ(reply.size(), 512u) << arg;
        EXPECT_TRUE(parent.lines().empty());  // the daemon's output goes to /dev/null
        // End the daemon: the one process besides us that runs the service binary.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // Only the all-digit names in /proc are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            // With the error code, a process that has ended meanwhile or whose link cannot be read
            // is skipped instead of throwing.
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
            // A daemon left running would answer in the next round in place of the one under test.
            if (!ec && exe == serviceBinary()) ::kill(std::stoi(name), SIGKILL);
        }
        ::usleep(300000);
    }
}

}  // namespace
}  // namespace quorvel::e2e
