// quorvel-ctl against the real service, as the installer uses it on the board.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "pattern.h"
#include "support/argv.h"
#include "support/temp_dir.h"
#include "support/udp.h"
#include "support/vif_harness.h"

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
    std::vector<char*> argv = test::argvOf(store);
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
    expectNoSanitizerReport("quorvel-ctl", run.err);
    return run;
}

namespace vif = quorvel::vif;

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

class CtlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stick starts empty for each test.
        for (const auto& e : std::filesystem::directory_iterator("/media/usb0"))
            std::filesystem::remove_all(e.path());
        ASSERT_TRUE(svc.waitForLine("Server-Waiting and listening...", 10000));
    }
    ServiceProcess svc;
};

TEST_F(CtlTest, SendAndStatus) {
    // The service's numbers in send; inputs counted from 1 in what is shown.
    auto run = runCtl({"send", "rec_toggle_3", "listen_L_4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "armed        4\n")) << run.out;
    EXPECT_TRUE(has(run.out, "monitor      inputs 5 / 8\n")) << run.out;
    EXPECT_TRUE(has(run.out, "rate         ")) << run.out;
    EXPECT_TRUE(svc.waitForLine("Server-Packet contains \"rec_toggle_3\"", 2000));
    EXPECT_TRUE(svc.waitForLine("rec_channelmode[0] = 8", 2000));

    run = runCtl({"status", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "\"armed_inputs\":[4]")) << run.out;
    EXPECT_TRUE(has(run.out, "\"monitor_pair\":[5,8]")) << run.out;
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
    run = runCtl({"recordings", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "\"state\":\"none\"")) << run.out;

    // The app's port, as from another machine, the options after the command.
    run = runCtl({"status", "--port=20333", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "\"armed_inputs\":[4]")) << run.out;
}

// A stereo 16-bit WAV file of the given length, silent.
void writeWav(const std::string& path, std::uint32_t rate, double seconds) {
    const auto data = static_cast<std::uint32_t>(seconds * rate) * 4u;
    std::string h(44, '\0');
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
    };
    h.replace(0, 4, "RIFF");
    put(4, 36 + data, 4);
    h.replace(8, 8, "WAVEfmt ");
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 2, 2);
    put(24, rate, 4);
    put(28, rate * 4, 4);
    put(32, 4, 2);
    put(34, 16, 2);
    h.replace(36, 4, "data");
    put(40, data, 4);
    test::writeFile(path, h + std::string(data, '\0'));
}

TEST_F(CtlTest, LsAndWatchWithoutATerminal) {
    std::filesystem::create_directories("/media/usb0/Live");
    writeWav("/media/usb0/take.wav", 44100, 2.5);
    test::writeFile("/media/usb0/notes.txt", "not audio");
    auto run = runCtl({"send", "play_getlist"});  // the stick is read anew
    ASSERT_EQ(run.status, 0) << run.err;
    run = runCtl({"ls"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Folders first, then audio files, each WAV measured in whole seconds.
    EXPECT_EQ(run.out,
              "  0  folder               Live/\n"
              "  1  wav     0:00:02.000  take.wav\n");
    run = runCtl({"ls", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "{\"length\":2,\"entries\":[{\"index\":0,\"name\":\"Live\",\"kind\":0,\"kind_name\":"
        "\"folder\",\"length\":0,\"seconds\":null},{\"index\":1,\"name\":\"take.wav\",\"kind\":2,"
        "\"kind_name\":\"wav\",\"length\":88200,\"seconds\":2.000}]}\n");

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
    auto run = runCtl({"--timeout", "500", "status"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorvel-ctl: no answer from 127.0.0.1:20335 within 0.5 s\n");
    run = runCtl({"status", "--timeout=500", "-p", "20333"});
    svc.signal(SIGCONT);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorvel-ctl: no answer from 127.0.0.1:20333 within 0.5 s\n");
}

// Polls the service on a port from its own thread, every period_ms, and
// counts the replies it gets.
class Poller {
  public:
    Poller(std::uint16_t port, int period_ms)
        : thread_([this, port, period_ms](const std::stop_token& stop) {
              auto next = std::chrono::steady_clock::now();
              while (!stop.stop_requested()) {
                  if (std::chrono::steady_clock::now() >= next) {
                      peer_.sendTo(port, "status");
                      next += std::chrono::milliseconds(period_ms);
                  }
                  if (!peer_.receive(5).empty()) ++replies_;
              }
          }) {}
    int replies() const { return replies_; }

  private:
    test::UdpPeer peer_;
    std::atomic<int> replies_{0};
    std::jthread thread_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// 300 entries on the stick: the service lists 256, and entries 254 and 255
// come with the counters that also mean a restart and no entry. The app polls
// the app's port and a second client the local status port meanwhile; ls, on
// the local status port, gets every paging step and lists them all.
TEST_F(CtlTest, LsOfAFullStickBesideAnAppAndAnotherClient) {
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/media/usb0/dir%03d", i);
        std::filesystem::create_directories(name);
        std::snprintf(name, sizeof name, "/media/usb0/take%03d.wav", i);
        writeWav(name, 8000, 1.0);
    }
    ASSERT_EQ(runCtl({"send", "play_getlist"}).status, 0);
    Poller app(20333, 200), other(20335, 500);
    const auto run = runCtl({"ls"}, 0, 240000);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines[0], "  0  folder               dir000/");
    EXPECT_EQ(lines[149], "149  folder               dir149/");
    EXPECT_EQ(lines[150], "150  wav     0:00:01.000  take000.wav");
    EXPECT_EQ(lines[254], "254  wav     0:00:01.000  take104.wav");
    EXPECT_EQ(lines[255], "255  wav     0:00:01.000  take105.wav");
    EXPECT_TRUE(has(run.err, "the list holds 256 entries, the most the service keeps")) << run.err;
    EXPECT_GT(app.replies(), 0);
    EXPECT_GT(other.replies(), 0);
}

// On the app's port another client takes replies from ls: it lists the whole
// list or says it could not, never part of it with exit 0.
TEST_F(CtlTest, LsOnTheAppsPortBesideAPollingAppIsCompleteOrFails) {
    for (const char* d : {"a", "b", "c", "d", "e", "f", "g"})
        std::filesystem::create_directories(std::string("/media/usb0/") + d);
    ASSERT_EQ(runCtl({"send", "play_getlist"}).status, 0);
    Poller app(20333, 300);
    for (int round = 0; round < 3; ++round) {
        const auto run = runCtl({"--port", "20333", "ls"}, 0, 120000);
        if (run.status == 0) {
            EXPECT_EQ(linesOf(run.out).size(), 7u) << run.out;
            EXPECT_TRUE(has(run.out, "  6  folder               g/\n")) << run.out;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_TRUE(has(run.err, "the media list could not be completed")) << run.err;
        }
    }
}

// The monitor on the virtual interface, whose capture pattern carries each
// sample's channel in its top 5 bits: they survive the cut to 16 bits.
class CtlMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A faster interface where the build keeps up with it.
#if defined(__SANITIZE_THREAD__)
        vif.set("speed", "1");
#else
        vif.set("speed", "2");
#endif
        svc = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 20000));
        ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 20000));
    }

    // Channels of each frame's left and right sample; bad counts frames off the pattern.
    static void channelsOf(const std::string& pcm, unsigned left, unsigned right, int& bad) {
        for (std::size_t f = 0; f + 4 <= pcm.size(); f += 4) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(pcm.data() + f);
            const auto l = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0] << 16) |
                                                     static_cast<std::uint32_t>(b[1]) << 24);
            const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[2] << 16) |
                                                     static_cast<std::uint32_t>(b[3]) << 24);
            if (vif::patternChannel(l) != left || vif::patternChannel(r) != right) ++bad;
        }
    }
    static std::uint32_t le32(const std::string& b, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }

    test::vif::ControlDir vif;
    std::unique_ptr<ServiceProcess> svc;
};

TEST_F(CtlMonitorTest, WavFileAndRawPcmOfTheChosenInputs) {
    const auto st = runCtl({"status", "--json"});
    ASSERT_EQ(st.status, 0) << st.err;
    const auto at = st.out.find("\"rate\":");
    ASSERT_NE(at, std::string::npos);
    const std::uint32_t rate = static_cast<std::uint32_t>(std::stoul(st.out.substr(at + 7)));
    ASSERT_GT(rate, 4800u);  // the capture device is open

    // A WAV file of inputs 4 and 10 (the service's 3 and 9), exactly one
    // second long.
    test::TempDir dir;
    const std::string wav = dir.file("monitor.wav");
    auto run = runCtl({"monitor", "--left", "4", "--right=10", "-o", wav, "--seconds", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string file = test::readFile(wav);
    ASSERT_EQ(file.size(), 44u + rate * 4u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(file, 4), 36u + rate * 4u);
    EXPECT_EQ(le32(file, 24), rate);
    EXPECT_EQ(le32(file, 28), rate * 4u);
    EXPECT_EQ(le32(file, 40), rate * 4u);
    EXPECT_EQ(le32(file, 20), 1u | 2u << 16);   // PCM, stereo
    EXPECT_EQ(le32(file, 32), 4u | 16u << 16);  // 4-byte frames of 16 bits
    int bad = 0;
    channelsOf(file.substr(44), 3, 9, bad);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(has(run.err, "from inputs 4 and 10 to " + wav)) << run.err;
    // The monitor choice it changed is put back.
    EXPECT_TRUE(has(runCtl({"status", "--json"}).out, "\"monitor_pair\":[7,8]"));

    // Raw PCM of one input on both sides to standard output ("-"); --keep
    // leaves the choice with the service.
    run = runCtl({"monitor", "--mono", "6", "--seconds", "0.5", "--keep", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), static_cast<std::size_t>(rate / 2) * 4u);
    bad = 0;
    channelsOf(run.out, 5, 5, bad);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(has(run.err, "aplay -t raw -f S16_LE -c 2 -r " + std::to_string(rate))) << run.err;
    EXPECT_TRUE(has(runCtl({"status", "--json"}).out, "\"monitor_mono\":6"));

    // Asked for the same input again, it stays on (the command toggles).
    run = runCtl({"monitor", "--mono", "6", "--seconds", "0.1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(runCtl({"status", "--json"}).out, "\"monitor_mono\":6"));

    // A pair: the single-channel monitor is turned off on the way, and on
    // again afterwards.
    run = runCtl({"monitor", "--left", "7", "--right", "8", "--seconds", "0.2"});
    ASSERT_EQ(run.status, 0) << run.err;
    bad = 0;
    channelsOf(run.out, 6, 7, bad);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(has(runCtl({"status", "--json"}).out, "\"monitor_mono\":6"));
    ASSERT_EQ(runCtl({"send", "rec_listen_-1"}).status, 0);

    // Interrupted, it still leaves a complete WAV file.
    run = runCtl({"monitor", "-o", wav}, 700);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string cut = test::readFile(wav);
    ASSERT_GT(cut.size(), 44u);
    EXPECT_EQ(le32(cut, 40), cut.size() - 44u);
    EXPECT_EQ((cut.size() - 44u) % 8192u, 0u);
}

// A command the service ignored under one of its rules: "ignored:" and the
// reason on standard error, exit status 3.
TEST_F(CtlMonitorTest, IgnoredCommandsSaySoAndExit3) {
    auto run = runCtl({"send", "rec_toggle_40"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(has(run.err, "quorvel-ctl: ignored: rec_toggle_40: there is no input 40"))
        << run.err;

    const std::size_t from = svc->lines().size();
    run = runCtl({"send", "rec_toggle_1", "rec_record"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(svc->waitForLine("open record files ", 5000, from));
    run = runCtl({"send", "rec_toggle_2"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(has(run.err,
                    "ignored: rec_toggle_2: inputs cannot be armed or disarmed while a "
                    "recording is running"))
        << run.err;
    EXPECT_TRUE(has(run.out, "armed        2\n")) << run.out;
    run = runCtl({"send", "rec_record"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(has(run.err, "ignored: rec_record: a recording is already running")) << run.err;
    run = runCtl({"send", "rec_stop"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_TRUE(svc->waitForLine("Close Rec File write", 5000, from));
}

TEST_F(CtlMonitorTest, WatchShowsTheLiveInputMeters) {
    // The pattern's top bits are the channel: inputs 0 to 15 peak higher with
    // each channel, 15 near full scale; 16 to 31 carry the sign bit, and
    // negative samples never raise a meter.
    const auto run = runCtl({"watch", "--count", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto last = run.out.rfind(" in=");
    ASSERT_NE(last, std::string::npos) << run.out;
    const std::string strip = run.out.substr(last + 4, 32);
    EXPECT_EQ(strip.substr(0, 16).find('.'), std::string::npos) << strip;
    EXPECT_EQ(strip[15], '9') << strip;
    EXPECT_EQ(strip.substr(16), std::string(16, '.')) << strip;
}

}  // namespace
}  // namespace quorvel::e2e
