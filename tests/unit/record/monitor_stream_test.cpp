#include "record/monitor_stream.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_support.h"
#include "support/fixture.h"
#include "support/udp.h"

namespace quorvel {
namespace {

using test::printedLines;
using test::UdpPeer;
using Lines = std::vector<std::string>;

class MonitorStreamTest : public ::testing::Test {
  protected:
    MonitorStreamTest() {
        test::allocateRing(s);
        stream = std::make_unique<MonitorStream>(svc.ctx);
        EXPECT_EQ(printedLines([&] { EXPECT_TRUE(stream->open()); }),
                  (Lines{"AudioServer-socket() sockfd is OK...", "AudioServer-bind() is OK...",
                         "Audio socket initialized"}));
        port = stream->port();
        EXPECT_NE(port, 0);
    }

    // The capture engine's side: block n of the pattern into slot n mod 128,
    // published; then the stream handles what is there.
    void capture(long n) {
        const int block_bytes = static_cast<int>(s.rec_geometry.load().block_bytes);
        test::fillPatternBlock(s.buffer.get() + (n % 128) * block_bytes, n, s.recchannels());
        s.buffer_n.store(static_cast<int>(n % 128) * block_bytes);
        s.streamready.post();
    }
    void block() {
        capture(blocks_++);
        stream->step();
    }
    // Datagrams waiting for peer, each checked to be a whole one.
    int received(const UdpPeer& peer) {
        int n = 0;
        for (auto d = peer.receive(20); !d.empty(); d = peer.receive(20)) {
            EXPECT_EQ(d.size(), 8192u);
            ++n;
        }
        return n;
    }

    test::Service svc;
    EngineState& s = svc.state;
    std::unique_ptr<MonitorStream> stream;
    std::uint16_t port = 0;
    long blocks_ = 0;
};

TEST_F(MonitorStreamTest, OnePGivesTenDatagramsAndSStopsAfterItsBlock) {
    UdpPeer app;
    block();
    EXPECT_FALSE(stream->streaming());
    app.sendTo(port, "p");
    block();  // the request starts the stream; nothing goes out for this block
    EXPECT_TRUE(stream->streaming());
    for (int i = 0; i < 15; ++i) block();
    EXPECT_EQ(received(app), 10);
    EXPECT_FALSE(stream->streaming());

    // An empty datagram is no request; a "p" while streaming refreshes the count.
    app.sendTo(port, "p");
    block();
    for (int i = 0; i < 9; ++i) {
        app.sendTo(port, "");
        block();
    }
    app.sendTo(port, "play");
    block();
    for (int i = 0; i < 15; ++i) block();
    EXPECT_EQ(received(app), 9 + 1 + 10);

    // "s" still sends its block; "s" while idle does nothing.
    app.sendTo(port, "p");
    block();
    block();
    app.sendTo(port, "s");
    block();
    EXPECT_FALSE(stream->streaming());
    block();
    app.sendTo(port, "s");
    block();
    EXPECT_EQ(received(app), 2);
}

TEST_F(MonitorStreamTest, TheClientThatStartedTheStreamKeepsItUntilItStops) {
    UdpPeer first, second;
    first.sendTo(port, "p");
    block();
    second.sendTo(port, "p");
    for (int i = 0; i < 12; ++i) block();
    EXPECT_EQ(received(first), 10 + 1);  // the second's "p" kept it alive once
    EXPECT_EQ(received(second), 0);
    second.sendTo(port, "p");
    for (int i = 0; i < 3; ++i) block();
    EXPECT_EQ(received(second), 2);
    EXPECT_EQ(received(first), 0);
}

TEST_F(MonitorStreamTest, OnlyTheNewestOfSeveralWaitingBlocksIsHandled) {
    UdpPeer app;
    app.sendTo(port, "p");
    block();
    // Slot 5 is rewritten to be louder than the rest, but it is not the newest.
    capture(5);
    std::memset(s.buffer.get() + 5 * 262144, 0x7F, 262144);
    capture(6);
    capture(7);
    stream->step();
    EXPECT_EQ(s.streamready.value(), 0);
    const auto d = app.receive(200);
    ASSERT_EQ(d.size(), 8192u);
    EXPECT_TRUE(app.receive(20).empty());
    const auto left = static_cast<std::uint16_t>(d[0] | d[1] << 8);
    EXPECT_EQ(left, static_cast<std::uint32_t>(test::patternSample(7 * 2048, 6)) >> 16);
}

TEST_F(MonitorStreamTest, RestsUntilARequestArrivesPassingOverTheBlocksMeanwhile) {
    UdpPeer app;
    std::thread resting([this] { stream->restUntilRequest(); });
    for (int i = 0; i < 5; ++i) capture(blocks_++);
    app.sendTo(port, "p");
    resting.join();  // returns only once the datagram is there
    EXPECT_EQ(s.streamready.value(), 0);
    // The request is taken with the next block, which starts the stream.
    block();
    EXPECT_TRUE(stream->streaming());
    block();
    const auto d = app.receive(200);
    ASSERT_EQ(d.size(), 8192u);
    const auto left = static_cast<std::uint16_t>(d[0] | d[1] << 8);
    EXPECT_EQ(left, static_cast<std::uint32_t>(test::patternSample((blocks_ - 1) * 2048, 6)) >> 16);
}

TEST_F(MonitorStreamTest, ABlockIsReadInTheLayoutItWasCapturedWith) {
    // The interface came back with 8 channels after this 32-channel block was
    // captured: the stream still takes channels 6 and 7 of its 32-channel frames.
    UdpPeer app;
    app.sendTo(port, "p");
    block();
    capture(blocks_++);
    s.rec_geometry.store(DeviceGeometry::of(8));
    stream->step();
    const auto d = app.receive(200);
    ASSERT_EQ(d.size(), 8192u);
    const long n = blocks_ - 1;
    for (int f = 0; f < 2048; f += 511) {
        const auto l = static_cast<std::uint16_t>(d[4 * f] | d[4 * f + 1] << 8);
        const auto r = static_cast<std::uint16_t>(d[4 * f + 2] | d[4 * f + 3] << 8);
        ASSERT_EQ(l, static_cast<std::uint32_t>(test::patternSample(n * 2048 + f, 6)) >> 16);
        ASSERT_EQ(r, static_cast<std::uint32_t>(test::patternSample(n * 2048 + f, 7)) >> 16);
    }
}

TEST_F(MonitorStreamTest, ChannelChoice) {
    struct Case {
        int rec_listen;
        int left, right;
    } cases[] = {{-1, 6, 7}, {5, 5, 5}, {0, 0, 0}, {-7, 6, 7}, {-1000000, 6, 7}};
    UdpPeer app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rec_listen);
        s.rec_listen.store(c.rec_listen);
        app.sendTo(port, "p");
        block();
        app.sendTo(port, "s");
        block();
        const long n = blocks_ - 1;
        const auto d = app.receive(200);
        ASSERT_EQ(d.size(), 8192u);
        for (int f = 0; f < 2048; ++f) {
            const auto l = static_cast<std::uint16_t>(d[4 * f] | d[4 * f + 1] << 8);
            const auto r = static_cast<std::uint16_t>(d[4 * f + 2] | d[4 * f + 3] << 8);
            ASSERT_EQ(l,
                      static_cast<std::uint32_t>(test::patternSample(n * 2048 + f, c.left)) >> 16);
            ASSERT_EQ(r,
                      static_cast<std::uint32_t>(test::patternSample(n * 2048 + f, c.right)) >> 16);
        }
    }
}

}  // namespace
}  // namespace quorvel
