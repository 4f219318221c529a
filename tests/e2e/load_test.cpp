// Floods of datagrams on both ports, on loopback only and bounded in count:
// valid commands, garbage and datagrams of the largest size. The control loop
// goes on at its pace of ten turns a second, takes what is waiting up to its
// bound in each and answers each datagram, the monitor stream keeps the client
// that started it and its block rate, the app is answered again once the queue
// ahead of it has drained, the files of the recordings the flood started and
// stopped are valid, and the service's resident memory stays where it was.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "e2e_support.h"
#include "protocol/protocol.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
using test::UdpPeer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;
constexpr int kFloodDatagrams = 10000;
constexpr int kFloodSeconds = 3;
constexpr std::size_t kLargest = 65507;  // the largest UDP payload over IPv4

// Commands that change nothing outside the sandbox's tracks and stubs.
const char* const kCommands[] = {"hello",
                                 "rec_skipnext",
                                 "rec_skipprev",
                                 "listen_L_plus",
                                 "listen_R_3",
                                 "play_L_plus",
                                 "play_R_30",
                                 "rec_toggle_1",
                                 "rec_listen_4",
                                 "rec_seek_12",
                                 "rec_reset_samples_lost",
                                 "play_stop",
                                 "play_getlist",
                                 "rec_record",
                                 "rec_stop",
                                 "rec_play",
                                 "connect_2024-1-31_12:34:56"};

// The datagrams of one flood: a third commands, a third garbage of any bytes
// and lengths up to 600, a third of the largest size. stream: none begins with
// "s", which would rightly stop the stream for everybody.
std::vector<std::string> floodOf(bool stream, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < kFloodDatagrams; ++i) {
        std::string d;
        switch (i % 3) {
            case 0:
                d = stream ? std::string("p") : kCommands[rng() % std::size(kCommands)];
                break;
            case 1:
                d.resize(rng() % 601);
                for (auto& ch : d) ch = static_cast<char>(rng());
                break;
            default:
                d.assign(kLargest, static_cast<char>('a' + rng() % 26));
                break;
        }
        if (stream && !d.empty() && d[0] == 's') d[0] = 'x';
        out.push_back(std::move(d));
    }
    return out;
}

// Sends a flood from its own thread: two datagrams a millisecond, some 200
// times what the control loop takes, for kFloodSeconds or until all are sent.
class Flood {
  public:
    Flood(const UdpPeer& from, std::uint16_t port, std::vector<std::string> datagrams)
        : thread_([&from, port, d = std::move(datagrams), this] {
              const auto end = Clock::now() + std::chrono::seconds(kFloodSeconds);
              for (std::size_t i = 0; i < d.size() && Clock::now() < end; ++i) {
                  from.sendTo(port, d[i]);
                  ++sent_;
                  if (i % 2 == 1) ::usleep(1000);
              }
          }) {}
    ~Flood() { join(); }
    int join() {
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

  private:
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// A monitor stream client that keeps its stream alive with a "p" every 100 ms
// and counts what it receives.
class Listener {
  public:
    Listener() : thread_([this] { run(); }) {}
    ~Listener() {
        stop_ = true;
        thread_.join();
    }
    int datagrams() const { return datagrams_; }
    int wrongSize() const { return wrong_size_; }

  private:
    void run() {
        auto next = Clock::now();
        while (!stop_) {
            if (Clock::now() >= next) {
                peer_.sendTo(kStreamPort, "p");
                next += std::chrono::milliseconds(100);
            }
            const auto d = peer_.receive(20);
            if (d.empty()) continue;
            ++datagrams_;
            if (d.size() != 8192u) ++wrong_size_;
        }
    }
    UdpPeer peer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0}, wrong_size_{0};
    std::thread thread_;
};

int echoes(const ServiceProcess& svc) {
    int n = 0;
    for (const auto& line : svc.lines()) n += line.rfind("Server-Packet contains \"", 0) == 0;
    return n;
}

class Load : public ServiceOnInterface {};

TEST_F(Load, FloodsOnBothPortsLeaveTheServiceAtItsPace) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    command("rec_toggle_0");
    record();
    Listener listener;
    // Past the first half, which the recorder's packing buffer is first used for.
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 8 * kBlock, 20000));
    // The play ring takes its memory at the first playback, which the flood
    // starts: that recording is played to its end once before the baseline.
    // Datagrams waiting together are handled back to back, so the recorder
    // must have closed its files before rec_play can start the player.
    stop();
    command("rec_play");
    auto recmode = [&] { return status()[protocol::kRecmodeAt]; };
    ASSERT_TRUE(waitUntil([&] { return recmode() == 1; }, 5000));
    ASSERT_TRUE(waitUntil([&] { return recmode() == 0; }, 30000));
    record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 8 * kBlock, 20000));
    const long rss_before = residentKiB(svc->pid());
    const double blocks_per_s = static_cast<double>(kRate) / kBlock;  // at speed 1
    const int at_start = listener.datagrams();
    EXPECT_GT(at_start, 0);

    // The control port: ten turns a second, each taking every datagram
    // waiting up to its bound, each answered; the monitor stream goes on
    // meanwhile.
    UdpPeer flooder;
    const int before = echoes(*svc);
    int stream_before = listener.datagrams();
    auto start = Clock::now();
    Flood control(flooder, kControlPort, floodOf(false, 1));
    const int replies = flooder.countFor(kFloodSeconds * 1000);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    const int handled = echoes(*svc) - before;
    const int sent = control.join();
    std::printf("control flood: %d datagrams sent in %.1f s; %d handled and %d replies\n", sent, s,
                handled, replies);
    const int per_turn = Settings{}.datagrams_per_iteration;
    EXPECT_GT(handled, 2 * 10 * s) << "more than one datagram a turn";
    EXPECT_LT(handled, 1.2 * per_turn * 10 * s);
    EXPECT_GE(replies, handled - 2);
    EXPECT_LE(replies, handled + 2);
    const int streamed = listener.datagrams() - stream_before;
    EXPECT_GT(streamed, 0.5 * blocks_per_s * s) << "the monitor stream keeps its pace";

    // The stream port: garbage, datagrams of the largest size and "p" from
    // another client. The stream stays with its client, at one datagram a block.
    UdpPeer intruder;
    stream_before = listener.datagrams();
    start = Clock::now();
    Flood stream(intruder, kStreamPort, floodOf(true, 2));
    const int stolen = intruder.countFor(kFloodSeconds * 1000);
    s = std::chrono::duration<double>(Clock::now() - start).count();
    const int kept = listener.datagrams() - stream_before;
    std::printf(
        "stream flood: %d datagrams sent in %.1f s; the client received %d stream "
        "datagrams (%.0f blocks), the intruder %d\n",
        stream.join(), s, kept, blocks_per_s * s, stolen);
    EXPECT_EQ(stolen, 0);
    EXPECT_GT(kept, 0.5 * blocks_per_s * s);
    EXPECT_LT(kept, 1.5 * blocks_per_s * s);
    EXPECT_EQ(listener.wrongSize(), 0);

    // The app is answered once its datagram gets into the control socket's
    // queue and the datagrams ahead of it are handled. Until the queue has
    // shrunk the kernel drops what arrives, so the app asks every 500 ms, as
    // it does anyway.
    while (!app.receive(0).empty()) {
    }
    start = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            app.sendTo(kControlPort, "hello");
            return !app.receive(500).empty();
        },
        60000));
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    const int after = echoes(*svc) - before - handled;
    std::printf(
        "the app was answered %.1f s after the floods; %d datagrams were handled after the "
        "control flood\n",
        waited, after);
    EXPECT_LT(waited, 0.1 * after + 3);
    // And keeps being answered, at least at the idle pace (its own datagrams
    // still queued give it more).
    EXPECT_GE(app.countFor(2000), 7);

    // Whatever the flood recorded is in valid files.
    command("rec_stop");
    ::usleep(500000);
    int files = 0;
    for (const auto& e : fs::directory_iterator(kTrackDir)) {
        const Track t(e.path());
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.size, 44u + t.data);
        ++files;
    }
    const long rss_after = residentKiB(svc->pid());
    std::printf("%d track files; resident %ld KiB before the floods, %ld KiB after\n", files,
                rss_before, rss_after);
    if (kResidentIsTheServices) {
        EXPECT_LE(rss_after - rss_before, 1024);
    }
    EXPECT_EQ(svc->waitExit(0), -1);
}

}  // namespace
}  // namespace quorvel::e2e
