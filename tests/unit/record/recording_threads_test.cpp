// The three recording threads running together on the scripted device, as the
// service runs them: the ring protocol under real concurrency (and under the
// sanitizers).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "record/capture_engine.h"
#include "record/monitor_stream.h"
#include "record/track_recorder.h"
#include "record_support.h"
#include "support/fake_pcm.h"
#include "support/fixture.h"
#include "support/temp_dir.h"
#include "support/udp.h"

namespace quorvel {
namespace {

// Checks done before the clock, so a condition that already holds succeeds even with a timeout of
// 0, and done runs at least once. It is called on the waiting thread and may do work of its own
// between polls.
bool waitUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(1000);
    }
    return true;
}

TEST(RecordingThreads, RecordAndMonitorTogether) {
    test::TempDir dir;
    test::Service svc;
    EngineState& s = svc.state;
    svc.settings.track_dir = dir.path();
    auto script = std::make_shared<test::FakePcmScript>();
    // The read number serves as the block number, so frame f of a read is pattern frame read *
    // 2048 + f and successive reads join without a gap.
    script->capture = [](std::int32_t* buf, unsigned long frames, int channels, long read) {
        test::fillPatternBlock(reinterpret_cast<std::uint8_t*>(buf), read, channels, frames);
        ::usleep(300);  // a fast interface, but one that paces
    };
    svc.world.seams.make_pcm = test::fakePcmFactory(script);

    CaptureEngine engine(svc.ctx);
    MonitorStream stream(svc.ctx);
    TrackRecorder recorder(svc.ctx);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(stream.open());
    ASSERT_TRUE(recorder.start());
    std::atomic<bool> stop{false};
    std::thread stream_thread([&] { stream.run(&stop); });
    std::thread recorder_thread([&] { recorder.run(&stop); });
    std::thread engine_thread([&] { engine.run(&stop); });

    test::UdpPeer app;
    // Armed before the mode is set, so that the recorder finds the mask in place when it sees the
    // new mode.
    setArmedMask(s, 1u << 0 | 1u << 31);
    s.recmode.store(kRecRecording);
    int datagrams = 0;
    // An ASSERT failing while the threads run would return and destroy joinable std::thread
    // objects, which terminates the process; hence EXPECT until the joins.
    EXPECT_TRUE(waitUntil(
        [&] {
            app.sendTo(stream.port(), "p");
            std::size_t size = 0;
            datagrams += app.countFor(5, &size);
            return s.rectime.load() >= 2 * 131072;
        },
        60000));
    // Read before the stop, because closing the recording sets rectime back to 0.
    const std::uint32_t at_stop = s.rectime.load();
    s.recmode.store(kRecStopped);
    EXPECT_TRUE(waitUntil([&] { return s.reclock.load() == 0; }, 10000));

    stop.store(true);
    engine_thread.join();
    // With the engine joined, these posts wake a recorder or stream still waiting for a block, so
    // that it can see stop and its join returns.
    s.recready.post();
    s.streamready.post();
    recorder_thread.join();
    stream_thread.join();
    ::testing::internal::GetCapturedStdout();

    EXPECT_GT(datagrams, 0);
    EXPECT_GT(s.meter_rec[31].load(), 0);
    // Two files of whole blocks, at least as long as the position the status
    // showed before the stop; without losses they hold consecutive frames.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string file = test::readFile(e.path());
        const int c = e.path().filename().string().ends_with("_32.wav") ? 31 : 0;
        ++files;
        ASSERT_GE(file.size(), 44u);
        const std::uint32_t data = test::le32(file, 40);
        EXPECT_EQ(file.size(), 44u + data);
        EXPECT_GE(data, 3u * at_stop);
        EXPECT_EQ(data % (3u * 2048u), 0u);
        if (s.samples_lost.load() != 0) continue;
        // A track value is the frame number times 32 plus the channel, so the shift recovers the
        // frame the file begins with: 65567 for channel 31 gives 2048.
        const long first = test::le24(file, 44) >> 5;
        for (std::uint32_t i = 0; i < data / 3; i += 997)
            ASSERT_EQ(test::le24(file, 44 + 3ull * i), test::patternTrackValue(first + i, c));
    }
    EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace quorvel
