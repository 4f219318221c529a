// The recording side of the service binary on the virtual interface: the
// capture engine, the track files it leaves, the monitor stream and what the
// status reports meanwhile.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "pattern.h"
#include "support/temp_dir.h"
#include "support/udp.h"
#include "support/vif_harness.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace vif = quorvel::vif;
using test::UdpPeer;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kControlPort = 20333;
constexpr std::uint16_t kStreamPort = 20334;
constexpr std::uint32_t kHalfFrames = 131072;
constexpr std::uint32_t kRate = 44100;  // what the interface grants for the first request, 4800
const char* const kTrackDir = "/mnt/hdd/tracks";

// The service built with ThreadSanitizer runs many times slower, so the
// interface's clock is slowed with it, and the recorder keeps its margin.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 4;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// A track file read back: its header, and its samples as the capture pattern
// decodes them.
struct Track {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t riff = 0, rate = 0, byte_rate = 0, data = 0;
    bool header_ok = false;  // every fixed field of a mono 24-bit PCM header
    std::vector<unsigned> channel;
    std::vector<std::uint32_t> frame;

    explicit Track(const fs::path& path) : name(path.filename().string()) {
        const std::string bytes = test::readFile(path.string());
        size = bytes.size();
        if (size < 44) return;
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
        riff = le32(b + 4);
        rate = le32(b + 24);
        byte_rate = le32(b + 28);
        data = le32(b + 40);
        header_ok = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
                    le32(b + 16) == 16 && le32(b + 20) == (1u | 1u << 16) &&
                    le32(b + 32) == (3u | 24u << 16) && bytes.compare(36, 4, "data") == 0 &&
                    riff == 36 + data && byte_rate == 3 * rate;
        const std::size_t frames = std::min<std::size_t>(data, size - 44) / 3;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint8_t* s = b + 44 + 3 * i;
            const auto sample =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0] << 8 | s[1] << 16) |
                                          static_cast<std::uint32_t>(s[2]) << 24);
            channel.push_back(vif::patternChannel(sample));
            frame.push_back(vif::patternFrame(sample));
        }
    }
    // Indexes where the frame counter does not follow the frame before.
    std::vector<std::size_t> jumps() const {
        std::vector<std::size_t> at;
        for (std::size_t i = 1; i < frame.size(); ++i)
            if (frame[i] != vif::patternFrameAfter(frame[i - 1], 1)) at.push_back(i);
        return at;
    }
};

// The files of one recording, in channel order.
std::vector<Track> recording(const std::string& prefix) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(kTrackDir))
        if (e.path().filename().string().starts_with(prefix)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Track> tracks;
    for (const auto& p : paths) tracks.emplace_back(p);
    return tracks;
}

bool waitUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        ::usleep(20000);
    }
    return true;
}

// The service on the virtual interface, with the app on the control port.
class Recording : public ::testing::Test {
  protected:
    // speed: how much faster than real time the interface runs (in a plain build).
    void startService(int speed) {
        vif.set("speed", std::to_string(std::max(1, speed / kSanitizerSlowdown)));
        svc = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 20000));
        ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 20000));
    }
    // Sends a command and returns the reply to it.
    std::vector<std::uint8_t> command(const std::string& text) {
        app.sendTo(kControlPort, text);
        return status();
    }
    // The next status reply.
    std::vector<std::uint8_t> status() {
        auto reply = app.receive(2000);
        EXPECT_EQ(reply.size(), 512u);
        reply.resize(512);
        return reply;
    }
    static std::uint32_t rectime(const std::vector<std::uint8_t>& r) { return le32(&r[120]); }
    // Waits until the status shows a recording position of at least frames.
    bool recordedAtLeast(std::uint32_t frames, int timeout_ms) {
        return waitUntil([&] { return rectime(status()) >= frames; }, timeout_ms);
    }
    // Starts a recording and returns its name prefix from the recorder's line.
    std::string record() {
        const std::size_t from = svc->lines().size();
        command("rec_record");
        EXPECT_TRUE(svc->waitForLine("open record files ", 5000, from));
        const std::string line = svc->lines()[svc->findLine("open record files ", from)];
        std::string prefix = line.substr(std::string("open record files ").size());
        return prefix.substr(0, prefix.size() - std::string("cc.wav").size());
    }
    void stop() {
        const std::size_t from = svc->lines().size();
        command("rec_stop");
        EXPECT_TRUE(svc->waitForLine("Close Rec File write", 5000, from));
    }

    test::vif::ControlDir vif;
    std::unique_ptr<ServiceProcess> svc;
    UdpPeer app;
};

TEST_F(Recording, ThirtyTwoChannelsBitForBitWithTheStatusShowingIt) {
    startService(4);
    // The device as the engine configured it.
    const auto hw = vif.events("capture", "hw_params");
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_EQ(hw[0].number("channels"), 32);
    EXPECT_EQ(hw[0].number("rate"), kRate);
    EXPECT_EQ(hw[0].number("buffer"), 8192);
    EXPECT_EQ(hw[0].number("periods"), 4);
    EXPECT_GE(svc->findLine("Rec buffer periodes: 4"), 0);

    auto reply = command("rec_select");  // arms all 32
    EXPECT_EQ(le32(&reply[2]), 0xFFFFFFFFu);
    EXPECT_EQ(le32(&reply[16]), kRate);
    const std::string prefix = record();
    EXPECT_TRUE(prefix.starts_with("track_")) << prefix;

    // While recording: the mode, the name, a growing position and the meters.
    // A pattern sample carries its channel in its top 5 bits: channels 0..15
    // are positive (meter byte 8c to 8c + 7), 16..31 negative (no peak: 255).
    reply = status();
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[128])), prefix);
    const std::uint32_t early = rectime(reply);
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames + 20 * 2048, 30000));
    reply = status();
    EXPECT_GT(rectime(reply), early);
    for (int c = 1; c < 16; ++c) {
        EXPECT_GE(reply[32 + c], 8 * c) << c;
        EXPECT_LE(reply[32 + c], 8 * c + 7) << c;
    }
    for (int c = 16; c < 32; ++c) EXPECT_EQ(reply[32 + c], 255) << c;
    stop();
    reply = status();
    EXPECT_EQ(reply[31], 0);
    EXPECT_EQ(rectime(reply), 0u);
    EXPECT_EQ(reply[96], 0);  // no block lost

    // One file per channel, whole halves, the same frames in every file, each
    // frame after the one before.
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 32u);
    for (unsigned c = 0; c < 32; ++c) {
        const Track& t = tracks[c];
        SCOPED_TRACE(t.name);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02u.wav", c + 1);
        EXPECT_EQ(t.name, prefix + suffix);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.rate, kRate);
        EXPECT_EQ(t.size, 44u + t.data);
        EXPECT_GE(t.data, 2 * 3 * kHalfFrames);
        EXPECT_EQ(t.data % (3 * kHalfFrames), 0u);
        EXPECT_EQ(t.data, tracks[0].data);
        EXPECT_TRUE(
            std::all_of(t.channel.begin(), t.channel.end(), [c](unsigned ch) { return ch == c; }));
        EXPECT_EQ(t.frame.front(), tracks[0].frame.front());
        EXPECT_TRUE(t.jumps().empty()) << "first jump at frame " << t.jumps().front();
    }
}

TEST_F(Recording, AnXrunReopensAfterThreeSecondsAndTheRecordingGoesOn) {
    startService(4);
    command("rec_toggle_0");
    command("rec_toggle_1");
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames, 30000));

    const std::size_t from = svc->lines().size();
    vif.set("capture.xrun");
    ASSERT_TRUE(svc->waitForLine("Samples Lost!!! -32 ", 10000, from));
    ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 1000, from));
    const auto closed = Clock::now();
    const long exit_line = svc->findLine("Audio-Stream-Exit ", from);
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000, exit_line));
    const double gap = std::chrono::duration<double>(Clock::now() - closed).count();
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 8.0);
    EXPECT_EQ(svc->lines()[exit_line + 1], "Rec buffer size: 2048");

    const std::uint32_t after = rectime(status());
    ASSERT_TRUE(recordedAtLeast(after + 2 * kHalfFrames, 30000));
    auto reply = status();
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(reply[96], 1);  // the failed read
    stop();

    // The failed read left one stale block in the recording; the interface
    // lost nothing meanwhile, so the frames go on after it without a gap.
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 2u);
    for (unsigned c = 0; c < 2; ++c) {
        const Track& t = tracks[c];
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.size, 44u + t.data);
        EXPECT_GE(t.data, 3 * 3 * kHalfFrames);
        const auto jumps = t.jumps();
        ASSERT_FALSE(jumps.empty());
        const std::size_t stale = jumps.front();
        EXPECT_EQ(stale % 2048, 0u);
        EXPECT_LE(jumps.back(), stale + 2048);
        ASSERT_LT(stale + 2048, t.frame.size());
        EXPECT_EQ(t.frame[stale + 2048], vif::patternFrameAfter(t.frame[stale - 1], 1));
    }
}

TEST_F(Recording, AKilledServiceLeavesValidFilesWithEveryFinishedHalf) {
    startService(4);
    for (int c : {0, 7, 15, 31}) command("rec_toggle_" + std::to_string(c));
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames + 10 * 2048, 30000));
    svc->signal(SIGKILL);
    EXPECT_EQ(svc->waitExit(5000), 128 + SIGKILL);

    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 4u);
    for (const Track& t : tracks) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.rate, kRate);
        EXPECT_GE(t.data, 2 * 3 * kHalfFrames);
        EXPECT_EQ(t.data % (3 * kHalfFrames), 0u);
        // At most the half being written when the kill came lies beyond the header's data.
        EXPECT_GE(t.size, 44u + t.data);
        EXPECT_LT(t.size, 44u + t.data + 3 * kHalfFrames);
        EXPECT_TRUE(t.jumps().empty());
        // And a common reader agrees.
        const auto info = test::vif::runCommand({"soxi", "-s", kTrackDir + ("/" + t.name)}, "/tmp");
        EXPECT_EQ(info.exit_code, 0) << info.err;
    }
}

TEST_F(Recording, TheMonitorStreamReachesAUdpClient) {
    startService(2);
    UdpPeer listener;
    int datagrams = 0, wrong = 0;
    auto listen = [&](int ms, int left, int right) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            listener.sendTo(kStreamPort, "p");
            for (auto d = listener.receive(100); !d.empty(); d = listener.receive(20)) {
                ++datagrams;
                if (d.size() != 8192u) ++wrong;
                for (std::size_t f = 0; f + 4 <= d.size(); f += 4) {
                    const auto l = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(d[f] << 16 | d[f + 1] << 24));
                    const auto r = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(d[f + 2] << 16 | d[f + 3] << 24));
                    if (vif::patternChannel(l) != static_cast<unsigned>(left) ||
                        vif::patternChannel(r) != static_cast<unsigned>(right))
                        ++wrong;
                }
                if (Clock::now() >= end) break;
            }
        }
    };
    const auto start = Clock::now();
    listen(2000, 6, 7);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(wrong, 0);
    // About one datagram per block.
    const double blocks = seconds * kRate * std::max(1, 2 / kSanitizerSlowdown) / 2048;
    EXPECT_GT(datagrams, 0.5 * blocks);
    EXPECT_LT(datagrams, 1.5 * blocks);

    command("rec_listen_5");
    listener.countFor(300);  // datagrams of the old choice still under way
    datagrams = wrong = 0;
    listen(600, 5, 5);
    EXPECT_GT(datagrams, 0);
    EXPECT_EQ(wrong, 0);

    listener.sendTo(kStreamPort, "s");
    listener.countFor(300);
    EXPECT_EQ(listener.countFor(500), 0);
}

TEST_F(Recording, AnAbsentInterfaceIsTriedAgainEveryThreeSeconds) {
    vif.set("capture.absent");
    svc = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 10000));
    const auto first = Clock::now();
    const long at = svc->findLine("Audio-Stream-Exit ");
    ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 10000, static_cast<std::size_t>(at) + 1));
    const double gap = std::chrono::duration<double>(Clock::now() - first).count();
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 6.0);
    EXPECT_GE(svc->findLine("Audio initialized"), 0);
    EXPECT_LT(svc->findLine("Audio initialized"), at);
    EXPECT_LT(svc->findLine("Start Record loop!!!"), 0);
    // Plugged in: the next attempt opens it.
    vif.remove("capture.absent");
    EXPECT_TRUE(svc->waitForLine("Start Record loop!!!", 10000));
}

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

}  // namespace
}  // namespace quorvel::e2e
