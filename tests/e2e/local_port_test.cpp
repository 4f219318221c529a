// Others talking beside the app: a client on the local status port, and a
// trickle of datagrams on the control port. The app keeps its stream of
// replies, its paging and the bytes of its replies, and its commands are
// applied and answered within an iteration.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "protocol/protocol.h"

namespace quorvel::e2e {
namespace {

namespace p = protocol;
using test::UdpPeer;
using Clock = std::chrono::steady_clock;
using Reply = std::vector<std::uint8_t>;

// Sends text to port every period_ms from its own thread and keeps every
// datagram it receives.
class Talker {
  public:
    Talker(std::uint16_t port, std::string text, int period_ms)
        : thread_([this, port, text = std::move(text), period_ms] {
              auto next = Clock::now();
              while (!stop_) {
                  if (sending_ && Clock::now() >= next) {
                      peer_.sendTo(port, text);
                      ++sent_;
                      next += std::chrono::milliseconds(period_ms);
                  }
                  const Reply r = peer_.receive(1);
                  if (r.empty()) continue;
                  std::lock_guard<std::mutex> lock(mu_);
                  received_.push_back(r);
              }
          }) {}
    ~Talker() { stop(); }
    // Stops sending and keeps receiving.
    void quiet() { sending_ = false; }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_; }
    std::vector<Reply> received() const {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

  private:
    UdpPeer peer_;
    std::atomic<bool> stop_{false}, sending_{true};
    std::atomic<int> sent_{0};
    mutable std::mutex mu_;
    std::vector<Reply> received_;
    std::thread thread_;
};

// The replies app receives within ms.
std::vector<Reply> collect(const UdpPeer& app, int ms) {
    std::vector<Reply> out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        Reply r = app.receive(20);
        if (!r.empty()) out.push_back(std::move(r));
    }
    return out;
}

// The paging step after counter in a list of length entries.
std::uint8_t nextCounter(std::uint8_t counter, int length) {
    if (counter == p::kListRestart) return p::kListNoEntry;
    if (counter == p::kListNoEntry) return 0;
    return counter + 1 >= length ? p::kListNoEntry : counter + 1;
}

class LocalPort : public ServiceOnInterface {};

TEST_F(LocalPort, AnAppKeepsItsStreamPagingAndRepliesWhileALocalClientPolls) {
    constexpr int kFolders = 6;
    for (int i = 0; i < kFolders; ++i)
        ASSERT_EQ(::mkdir(("/media/usb0/folder" + std::to_string(i)).c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(startService(1));

    // The local client polls with a long text, so that its bytes would show in
    // the app's replies if they were built over its datagrams.
    const std::string local_text = "status" + std::string(120, 'L');
    Talker local(p::kLocalPort, local_text, 150);
    // Answered from its first datagram on, before the app has spoken.
    ASSERT_TRUE(waitUntil([&] { return !local.received().empty(); }, 3000));
    EXPECT_TRUE(app.receive(300).empty());

    const std::string app_text = "nop_nop_nop_nop_abcd";  // 20 bytes
    app.sendTo(p::kControlPort, app_text);
    EXPECT_EQ(status()[p::kEchoAt], 'o');
    app.sendTo(p::kControlPort, "play_getlist");
    const std::vector<Reply> replies = collect(app, 5000);
    local.stop();
    ASSERT_TRUE(svc->waitForLine("playlistlength 6", 1000));

    // About five replies a second, as without the local client.
    EXPECT_GE(replies.size(), 17u);
    EXPECT_LE(replies.size(), 30u);

    // Every paging step reaches the app: from the restart on, each reply
    // carries the entry after the previous one.
    auto restart = std::find_if(replies.begin(), replies.end(), [](const Reply& r) {
        return r[p::kListCounterAt] == p::kListRestart;
    });
    ASSERT_NE(restart, replies.end());
    std::uint8_t counter = p::kListRestart;
    std::set<std::string> names;
    for (auto r = restart + 1; r != replies.end(); ++r) {
        counter = nextCounter(counter, kFolders);
        ASSERT_EQ((*r)[p::kListCounterAt], counter) << "reply " << (r - replies.begin());
        if (counter != p::kListNoEntry)
            names.insert(reinterpret_cast<const char*>(r->data() + p::kPlayEntryAt));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kFolders));

    // The bytes the builder leaves alone carry the app's own datagrams (the
    // last, "play_getlist", and beyond it the longer one before), never the
    // local client's.
    const std::string last = "play_getlist";
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const Reply& r = replies[i];
        EXPECT_EQ(r[p::kEchoAt], i == 0 ? 'l' : 0x20) << i;  // only the first answers a datagram
        EXPECT_EQ(r[11], static_cast<std::uint8_t>(last[11])) << i;
        EXPECT_EQ(r[12], 0) << i;
        EXPECT_EQ(r[13], static_cast<std::uint8_t>(app_text[13])) << i;
        EXPECT_EQ(r[20], 0) << i;
        EXPECT_EQ(r[25], 0) << i;
    }

    // The local client got the same bytes: every reply the app got.
    const std::vector<Reply> heard = local.received();
    const std::set<Reply> local_set(heard.begin(), heard.end());
    for (const Reply& r : replies)
        EXPECT_TRUE(local_set.count(r)) << "a reply the local client missed";
}

TEST_F(LocalPort, LocalCommandsApplyWithoutTakingTheAppsReplies) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    command("hello");
    UdpPeer local;
    local.sendTo(p::kLocalPort, "listen_L_3");
    ASSERT_TRUE(waitUntil([&] { return status()[p::kListenLeftAt] == 3; }, 2000));
    // The local client gets the replies too; the app keeps getting them.
    EXPECT_FALSE(local.receive(1000).empty());
    EXPECT_GE(app.countFor(2000), 7);
}

// One-byte datagrams from another sender, a hundred a second: with one
// datagram taken per iteration the socket's queue filled and the kernel
// dropped the app's commands. Now every datagram is handled, and each of the
// app's commands is answered, with its effect, within an iteration or two.
TEST_F(LocalPort, ATrickleOfDatagramsCannotLockTheAppOut) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    Talker trickle(p::kControlPort, "x", 10);
    // Long enough to fill the queue of a loop that took one a turn.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const char* commands[] = {"rec_toggle_5", "listen_L_3", "play_R_7", "rec_toggle_5"};
    for (const char* text : commands) {
        while (!app.receive(0).empty()) {
        }
        app.sendTo(p::kControlPort, text);
        const Reply r = app.receive(1000);  // the trickle takes the idle replies
        ASSERT_EQ(r.size(), 512u) << text;
        EXPECT_EQ(r[p::kEchoAt], static_cast<std::uint8_t>(text[1])) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const Reply last = command("hello");
    EXPECT_EQ(last[p::kArmedAt], 0);
    EXPECT_EQ(last[p::kListenLeftAt], 3);
    EXPECT_EQ(last[p::kPlayRightAt], 7);

    // Every datagram of the trickle was handled and answered.
    trickle.quiet();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    trickle.stop();
    int handled = 0;
    for (const auto& line : svc->lines()) handled += line == "Server-Packet contains \"x\"";
    EXPECT_GE(handled, trickle.sent() - 2);
    EXPECT_GE(static_cast<int>(trickle.received().size()), trickle.sent() - 2);
}

// Eight local clients that poll often took every place from quorvel-web,
// which polls every 3 s (2 statuses in 12 s): a new client took the place of
// the one heard longest ago. Now every client heard keeps its place, and each
// gets every status at the service's pace.
TEST_F(LocalPort, BusyLocalClientsLeaveAQuietOneEveryStatus) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    UdpPeer quiet;
    quiet.sendTo(p::kLocalPort, "status");
    ASSERT_FALSE(quiet.receive(2000).empty());
    std::vector<std::unique_ptr<Talker>> busy;
    busy.reserve(8);
    for (int i = 0; i < 8; ++i)
        busy.push_back(std::make_unique<Talker>(p::kLocalPort, "status", 50));
    app.sendTo(kControlPort, "status");
    std::vector<Reply> heard;
    const auto end = Clock::now() + std::chrono::seconds(6);
    auto next_poll = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        if (Clock::now() >= next_poll) {  // as quorvel-web keeps its place
            quiet.sendTo(p::kLocalPort, "status");
            next_poll += std::chrono::seconds(3);
        }
        Reply r = quiet.receive(20);
        if (!r.empty()) heard.push_back(std::move(r));
    }
    for (auto& t : busy) t->stop();
    // About five a second, besides those that answer the busy clients' polls.
    EXPECT_GE(heard.size(), 25u);
    for (const auto& t : busy) EXPECT_GE(t->received().size(), 25u);
}

// The local status port is for the board's own clients: a datagram whose
// source is not a loopback address (where route_localnet lets the kernel take
// one for 127.0.0.1 from another machine; here, an address of the loopback
// interface outside 127/8) is not applied, and its sender gets no status.
TEST_F(LocalPort, ItTakesDatagramsOnlyFromLoopbackAddresses) {
    ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo"), 0);
    ASSERT_NO_FATAL_FAILURE(startService(1));
    command("hello");
    UdpPeer outsider(0, "192.0.2.7");
    outsider.sendTo(p::kLocalPort, "listen_L_3");
    EXPECT_TRUE(outsider.receive(1500).empty());
    EXPECT_NE(status()[p::kListenLeftAt], 3);
    EXPECT_LT(svc->findLine("Server-Packet contains \"listen_L_3\""), 0);
    // The same from the board itself is applied.
    UdpPeer local;
    local.sendTo(p::kLocalPort, "listen_L_3");
    EXPECT_FALSE(local.receive(1500).empty());
    EXPECT_TRUE(waitUntil([&] { return status()[p::kListenLeftAt] == 3; }, 2000));
    ASSERT_EQ(std::system("ip addr del 192.0.2.7/32 dev lo"), 0);
}

}  // namespace
}  // namespace quorvel::e2e
