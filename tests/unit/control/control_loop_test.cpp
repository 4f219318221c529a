#include <mpg123.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_loop.h"
#include "support/control_loop_fixture.h"
#include "support/fixture.h"
#include "support/udp.h"

namespace quorvel {
namespace {

using test::Service;
using test::UdpPeer;

class ControlLoopTest : public test::ControlLoopFixture {
  protected:
    // One iteration, with its standard output.
    std::string iterate() {
        ::testing::internal::CaptureStdout();
        loop_->iteration();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

// The replies waiting for peer, in order.
std::vector<std::vector<std::uint8_t>> drain(const UdpPeer& peer) {
    std::vector<std::vector<std::uint8_t>> replies;
    for (auto r = peer.receive(100); !r.empty(); r = peer.receive(20)) replies.push_back(r);
    return replies;
}

// How many datagrams an iteration's output says it took.
std::size_t countEchoLines(const std::string& out) {
    std::size_t n = 0;
    for (auto at = out.find("Server-Packet contains"); at != std::string::npos;
         at = out.find("Server-Packet contains", at + 1))
        ++n;
    return n;
}

TEST_F(ControlLoopTest, RepliesOnlyOnceSomeoneHasSpokenThenAlwaysToTheLatestSender) {
    UdpPeer first, second;
    iterate();
    EXPECT_TRUE(first.receive(50).empty());  // nobody to answer yet

    first.sendTo(port_, "hello");
    EXPECT_EQ(iterate(), "Server-Packet contains \"hello\"\n");
    EXPECT_EQ(first.receive(200).size(), 512u);
    iterate();  // nothing arrived: still answered
    const auto idle = first.receive(200);
    ASSERT_EQ(idle.size(), 512u);
    EXPECT_EQ(idle[1], 0x20);

    second.sendTo(port_, "rec_play");
    iterate();
    EXPECT_EQ(second.receive(200).size(), 512u);
    EXPECT_EQ(svc.state.recmode, 1);
    iterate();
    EXPECT_EQ(second.receive(200).size(), 512u);
    EXPECT_TRUE(first.receive(50).empty());
}

TEST_F(ControlLoopTest, OversizedAndEmptyDatagrams) {
    UdpPeer app;
    const std::string exact(511, 'z');
    app.sendTo(port_, exact);
    EXPECT_EQ(iterate(), "Server-Packet contains \"" + exact + "\"\n");
    auto reply = app.receive(200);
    ASSERT_EQ(reply.size(), 512u);
    EXPECT_EQ(reply[1], 'z');
    app.sendTo(port_, "play_stop" + std::string(591, 'y'));
    EXPECT_EQ(iterate(), "Server-Packet contains \"play_stop" + std::string(502, 'y') + "\"\n");
    EXPECT_EQ(app.receive(200).size(), 512u);

    app.sendTo(port_, "");
    EXPECT_EQ(iterate(), "Server-Packet contains \"\"\n");
    reply = app.receive(200);
    ASSERT_EQ(reply.size(), 512u);
    EXPECT_EQ(reply[1], 'l');  // the empty datagram only wrote its terminator at byte 0
}

TEST_F(ControlLoopTest, UnwrittenReplyBytesCarryTheDatagramOrZero) {
    UdpPeer app;
    const int untouched[] = {1, 11, 12, 13, 14, 15, 20, 25, 29, 98, 99, 104, 110, 115, 124};
    // Before anything reached them, these bytes are zero.
    app.sendTo(port_, "x");
    iterate();
    auto reply = app.receive(200);
    ASSERT_EQ(reply.size(), 512u);
    for (int off : untouched) EXPECT_EQ(reply[off], 0) << off;

    // A long datagram leaves its own bytes there; a shorter later one its
    // terminator at its length and the older bytes beyond.
    std::string text(200, '\0');
    for (int i = 0; i < 200; ++i) text[i] = static_cast<char>('A' + i % 26);
    text.replace(0, 4, "nop_");
    app.sendTo(port_, text);
    iterate();
    reply = app.receive(200);
    for (int off : untouched) EXPECT_EQ(reply[off], static_cast<std::uint8_t>(text[off])) << off;
    const std::string shorter = "nop_nop_nop_nop_abcd";  // 20 bytes
    app.sendTo(port_, shorter);
    iterate();
    reply = app.receive(200);
    EXPECT_EQ(reply[11], '_');
    EXPECT_EQ(reply[15], '_');
    EXPECT_EQ(reply[20], 0);
    EXPECT_EQ(reply[25], static_cast<std::uint8_t>(text[25]));
}

TEST_F(ControlLoopTest, BinaryGarbageIsEchoedAndIgnored) {
    UdpPeer app;
    std::string garbage;
    for (int i = 0; i < 511; ++i) garbage.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    app.sendTo(port_, garbage);
    iterate();
    EXPECT_EQ(app.receive(200).size(), 512u);
    EXPECT_EQ(svc.state.recmode, 0);
    EXPECT_EQ(svc.state.playmode, 0);
}

// Datagrams waiting together are each answered as their own iteration would
// answer them: the reply is built over that datagram, so byte 1 and the bytes
// beyond it carry what one iteration per datagram would have left there.
TEST_F(ControlLoopTest, EveryWaitingDatagramIsAnsweredInOneIteration) {
    std::string long_text(200, '\0');
    for (int i = 0; i < 200; ++i) long_text[i] = static_cast<char>('A' + i % 26);
    long_text.replace(0, 4, "nop_");
    struct Check {
        int offset;
        std::uint8_t value;
    };
    struct Case {
        std::vector<std::string> texts;
        std::vector<std::vector<Check>> replies;  // checks per reply, in order
    } cases[] = {
        // The empty datagram writes only its terminator at byte 0; a one-byte
        // datagram its terminator at byte 1.
        {{"hello", "", "x"}, {{{1, 'e'}}, {{1, 'e'}, {2, 0}}, {{1, 0}}}},
        {{long_text, "nop_nop_nop_nop_abcd"},
         {{{25, static_cast<std::uint8_t>(long_text[25])}, {124, 'U'}},
          {{11, '_'}, {20, 0}, {25, static_cast<std::uint8_t>(long_text[25])}, {124, 'U'}}}},
        // Each command is applied before the reply that answers it.
        {{"x", "rec_toggle_3", "x", "rec_toggle_4"},
         {{{2, 0}}, {{2, 0x08}}, {{2, 0x08}}, {{2, 0x18}}}},
    };
    for (const Case& c : cases) {
        UdpPeer app;
        for (const std::string& t : c.texts) app.sendTo(port_, t);
        svc.world.clear();
        const std::string out = iterate();
        EXPECT_EQ(countEchoLines(out), c.texts.size()) << out;
        EXPECT_EQ(svc.world.sleeps().size(), 1u);  // no sleep between the datagrams
        const auto replies = drain(app);
        ASSERT_EQ(replies.size(), c.replies.size()) << c.texts[0];
        for (std::size_t r = 0; r < replies.size(); ++r)
            for (const Check& k : c.replies[r])
                EXPECT_EQ(replies[r][k.offset], k.value) << c.texts[r] << " @" << k.offset;
        iterate();  // nothing waiting: one reply, marked as sent without a datagram
        const auto idle = drain(app);
        ASSERT_EQ(idle.size(), 1u);
        EXPECT_EQ(idle[0][1], 0x20);
        setArmedMask(svc.state, 0);
    }
}

TEST_F(ControlLoopTest, EachReplyGoesToItsSenderAndABurstBeyondTheBoundWaits) {
    UdpPeer a, b;
    a.sendTo(port_, "rec_toggle_1");
    b.sendTo(port_, "rec_toggle_2");
    a.sendTo(port_, "ab");
    iterate();
    auto to_a = drain(a), to_b = drain(b);
    ASSERT_EQ(to_a.size(), 2u);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_a[0][2], 0x02);
    EXPECT_EQ(to_b[0][2], 0x06);
    EXPECT_EQ(to_a[1][1], 'b');
    iterate();  // the last sender keeps the replies
    EXPECT_EQ(drain(a).size(), 1u);
    EXPECT_TRUE(drain(b).empty());

    svc.settings.datagrams_per_iteration = 4;
    for (int i = 0; i < 6; ++i) a.sendTo(port_, "x");
    for (int i = 0; i < 6; ++i) {
        UdpPeer local;
        local.sendTo(local_port_, "y");
    }
    EXPECT_EQ(countEchoLines(iterate()), 8u);  // four of each port
    EXPECT_EQ(drain(a).size(), 4u);
    EXPECT_EQ(countEchoLines(iterate()), 4u);
    EXPECT_EQ(drain(a).size(), 2u);
    EXPECT_EQ(countEchoLines(iterate()), 0u);
    EXPECT_EQ(drain(a).size(), 1u);
}

// A local client gets every reply from its first datagram on, also before the
// app has spoken; its commands are applied in the same iteration, but neither
// its datagram nor its address reach the app's replies.
TEST_F(ControlLoopTest, LocalClientsShareTheRepliesWithoutTakingTheAppsPlace) {
    UdpPeer app, local;
    iterate();
    EXPECT_TRUE(local.receive(50).empty());
    local.sendTo(local_port_, "status");
    EXPECT_EQ(iterate(), "Server-Packet contains \"status\"\n");
    ASSERT_EQ(local.receive(200).size(), 512u);
    EXPECT_FALSE(loop_->hasPeer());

    app.sendTo(port_, "x");
    iterate();
    auto from_app = drain(app);
    auto from_local = drain(local);
    ASSERT_EQ(from_app.size(), 1u);
    ASSERT_EQ(from_local.size(), 1u);
    EXPECT_EQ(from_local[0], from_app[0]);

    // Datagrams on both ports in one iteration: the app's reply is built over
    // its own datagram, with the local command already applied; both get it.
    const std::string local_text = "rec_toggle_9 and some more bytes";
    local.sendTo(local_port_, local_text);
    app.sendTo(port_, "hello");
    iterate();
    from_app = drain(app);
    from_local = drain(local);
    ASSERT_EQ(from_app.size(), 1u);
    EXPECT_EQ(from_app[0][1], 'e');
    EXPECT_EQ(from_app[0][5], 0);  // the terminator of "hello"
    EXPECT_EQ(from_app[0][3], 0x02);
    EXPECT_EQ(from_app[0][11], 0);  // not the local text's byte
    ASSERT_EQ(from_local.size(), 1u);
    EXPECT_EQ(from_local[0], from_app[0]);

    // A local datagram alone: the iteration counts as one without a datagram
    // for the app, which keeps its replies.
    local.sendTo(local_port_, "rec_toggle_9");
    iterate();
    from_app = drain(app);
    ASSERT_EQ(from_app.size(), 1u);
    EXPECT_EQ(from_app[0][1], 0x20);
    EXPECT_EQ(from_app[0][3], 0x00);
    EXPECT_EQ(drain(local), from_app);

    // Not heard for the expiry: the local client loses its place.
    svc.world.advanceClock(svc.settings.local_client_expiry_ms);
    iterate();
    EXPECT_EQ(drain(app).size(), 1u);
    EXPECT_TRUE(local.receive(50).empty());
}

// A client keeps its place by sending within the expiry, however many others
// come: when the places are full, a newcomer waits for one to fall free.
TEST(LocalClients, PlacesAreKeptBySendingAndNobodyIsPushedOut) {
    auto addr = [](std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    };
    struct Step {
        std::uint64_t now_ms;
        std::vector<int> heard;    // clients' ports
        std::vector<int> current;  // the ports that get replies then
    } steps[] = {
        {0, {1}, {1}},
        {1000, {2}, {1, 2}},
        {2000, {1}, {1, 2}},           // heard again: no second place
        {3000, {3, 3, 3, 4}, {1, 2}},  // full: the busy newcomers wait
        {10999, {3}, {1, 2}},
        {11000, {3}, {1, 3}},  // 2, last heard at 1000, has gone: 3 takes its place
        {11500, {1, 4}, {1, 3}},
        {21500, {}, {}},
    };
    LocalClients clients(2, 10000);
    for (const Step& st : steps) {
        for (int port : st.heard) clients.heard(addr(static_cast<std::uint16_t>(port)), st.now_ms);
        std::vector<int> ports;
        for (const sockaddr_in& a : clients.current(st.now_ms)) ports.push_back(ntohs(a.sin_port));
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports, st.current) << st.now_ms;
    }
}

// The selections as a reply shows them: armed mask, monitor pair, file player
// pair, single monitor.
struct Shown {
    std::uint32_t armed;
    int listen_l, listen_r, play_l, play_r, rec_listen;
    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << std::hex << s.armed << std::dec << " listen " << s.listen_l << "/" << s.listen_r
              << " play " << s.play_l << "/" << s.play_r << " single " << s.rec_listen;
}

Shown shown(const std::vector<std::uint8_t>& r) {
    return {static_cast<std::uint32_t>(r[2] | r[3] << 8 | r[4] << 16) |
                static_cast<std::uint32_t>(r[5]) << 24,
            r[6],
            r[7],
            r[8],
            r[9],
            static_cast<std::int8_t>(r[10])};
}

// The operator's choices through a grant of 16 channels and the return of 32:
// narrowed while the channels are missing, in force again once they are back,
// and what the operator chose meanwhile counts from then on, also a channel
// chosen that the narrowing had already shown.
TEST_F(ControlLoopTest, TheOperatorsChoicesComeBackWithTheChannels) {
    UdpPeer app;
    auto reply = [&](const std::string& text) {
        app.sendTo(port_, text);
        iterate();
        return shown(app.receive(200));
    };
    for (const char* c : {"rec_select", "listen_L_20", "listen_R_21", "play_L_30", "play_R_31"})
        reply(c);
    EXPECT_EQ(reply("rec_listen_20"), (Shown{0xFFFFFFFFu, 20, 21, 30, 31, 20}));

    svc.state.rec_geometry = DeviceGeometry::of(16);
    svc.state.play_geometry = DeviceGeometry::of(16);
    EXPECT_EQ(reply("hello"), (Shown{0x0000FFFFu, 14, 15, 14, 15, 15}));
    reply("rec_toggle_3");  // disarms input 4
    reply("play_R_9");      // a new choice within the 16
    EXPECT_EQ(reply("listen_R_15"), (Shown{0x0000FFF7u, 14, 15, 14, 9, 15}))
        << "chosen as it was shown";

    svc.state.rec_geometry = DeviceGeometry::of(32);
    svc.state.play_geometry = DeviceGeometry::of(32);
    EXPECT_EQ(reply("hello"), (Shown{0xFFFFFFF7u, 20, 15, 30, 9, 20}));
    EXPECT_EQ(armedMask(svc.state), 0xFFFFFFF7u) << "what the next recording records";

    // Monitor off stays off through any grant.
    reply("rec_listen_20");
    svc.state.rec_geometry = DeviceGeometry::of(2);
    EXPECT_EQ(reply("hello"), (Shown{0x3u, 0, 1, 30, 9, -1}));
}

}  // namespace
}  // namespace quorvel
