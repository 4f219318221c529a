#include <mpg123.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "control/control_loop.h"
#include "support/fixture.h"
#include "support/udp.h"

namespace quorvel {
namespace {

using test::Service;
using test::UdpPeer;

class ControlLoopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mpg123_init(); }

    ControlLoopTest() {
        sockfd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(bindUdpSocket(sockfd_, 0, 20000), 0);
        port_ = test::boundPort(sockfd_);
        loop_ = std::make_unique<ControlLoop>(svc.ctx);
        loop_->setSocket(sockfd_);
    }
    ~ControlLoopTest() override { ::close(sockfd_); }

    // One iteration, with its standard output.
    std::string iterate() {
        ::testing::internal::CaptureStdout();
        loop_->iteration();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    Service svc;
    int sockfd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<ControlLoop> loop_;
};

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

TEST(Clamps, NarrowSelectionsToSixteenChannels) {
    Service svc;
    EngineState& s = svc.state;
    s.rec_geometry = DeviceGeometry::of(16);
    s.play_geometry = DeviceGeometry::of(16);
    setArmedMask(s, 0xFFFFFFFFu);
    s.listen_channel[0] = 20;
    s.listen_channel[1] = 21;
    s.play_channel[0] = 17;
    s.play_channel[1] = 255;
    s.rec_listen = 20;
    applyClamps(s);
    EXPECT_EQ(armedMask(s), 0x0000FFFFu);
    EXPECT_EQ(s.listen_channel[0], 14);
    EXPECT_EQ(s.listen_channel[1], 15);
    EXPECT_EQ(s.play_channel[0], 14);
    EXPECT_EQ(s.play_channel[1], 15);
    EXPECT_EQ(s.rec_listen, 15);

    s.rec_listen = -1;  // monitor off is left alone
    s.listen_channel[0] = 3;
    applyClamps(s);
    EXPECT_EQ(s.rec_listen, -1);
    EXPECT_EQ(s.listen_channel[0], 3);
}

TEST(Clamps, ThirtyTwoChannelsKeepEverything) {
    Service svc;
    setArmedMask(svc.state, 0xFFFFFFFFu);
    svc.state.listen_channel[0] = 40;
    applyClamps(svc.state);
    EXPECT_EQ(armedMask(svc.state), 0xFFFFFFFFu);
    EXPECT_EQ(svc.state.listen_channel[0], 30);
}

}  // namespace
}  // namespace quorvel
