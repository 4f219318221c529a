// The recording side of the service binary: the capture engine on the
// interface, the track files it leaves, the monitor stream and the status.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/udp.h"

namespace quorvel::e2e {
namespace {

using test::UdpPeer;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kStreamPort = 20334;

TEST(MonitorStreamSocket, APortInUseEndsTheServiceWithStatus1) {
    UdpPeer squatter(kStreamPort);
    ServiceProcess svc;
    EXPECT_EQ(svc.waitExit(10000), 1);
    EXPECT_GE(svc.findLine("AudioServer-socket() sockfd is OK..."), 0);
    EXPECT_LT(svc.findLine("AudioServer-bind() is OK..."), 0);
    EXPECT_NE(svc.errors().find("AudioServer-bind() error lol!: Address already in use"),
              std::string::npos)
        << svc.errors();
}

TEST(CaptureEngine, AnAbsentInterfaceIsTriedAgainEveryThreeSeconds) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.waitForLine("Audio-Stream-Exit ", 10000));
    const auto first = Clock::now();
    const long at = svc.findLine("Audio-Stream-Exit ");
    ASSERT_TRUE(svc.waitForLine("Audio-Stream-Exit ", 10000, static_cast<std::size_t>(at) + 1));
    const double gap = std::chrono::duration<double>(Clock::now() - first).count();
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 6.0);
    EXPECT_GE(svc.findLine("Audio initialized"), 0);
    EXPECT_LT(svc.findLine("Audio initialized"), at);
    EXPECT_LT(svc.findLine("Start Record loop!!!"), 0);
}

}  // namespace
}  // namespace quorvel::e2e
