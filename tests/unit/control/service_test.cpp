// The whole service's threads in this process on the scripted device, started
// and stopped several times: every thread stops and is joined (nothing left
// running, nothing leaked, no race under the sanitizers), and a take running
// at the stop ends as rec_stop ends it.
#include "control/service.h"

#include <mpg123.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "control/startup.h"
#include "record/record_support.h"
#include "support/fake_pcm.h"
#include "support/fixture.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

bool waitUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(2000);
    }
    return true;
}

TEST(ServiceThreads, StartAndStopSeveralTimesEndingARunningTakeAsAStopWould) {
    mpg123_init();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        test::TempDir tracks, media;
        test::Service svc;
        svc.settings.track_dir = tracks.path();
        svc.settings.media_root = media.path();
        svc.settings.space_path = tracks.path();
        // Real pauses, short ones: the threads wait as the service's would.
        svc.world.seams.sleep_us = [](unsigned us) { ::usleep(us); };
        svc.settings.housekeeping_sleep_us = 20000;
        svc.settings.reopen_sleep_us = 20000;
        svc.settings.play_start_sleep_us = 1000;
        svc.settings.teardown_poll_us = 1000;
        svc.settings.stream_idle_wait_ms = 20;
        auto script = std::make_shared<test::FakePcmScript>();
        script->transfer_delay_us = 2000;
        script->keep_written = false;
        script->capture = [](std::int32_t* buf, unsigned long frames, int channels, long read) {
            test::fillPatternBlock(reinterpret_cast<std::uint8_t*>(buf), read, channels, frames);
        };
        svc.world.seams.make_pcm = test::fakePcmFactory(script);

        ::testing::internal::CaptureStdout();
        Service service(svc.ctx, playProducers());
        ASSERT_TRUE(service.start());
        setArmedMask(svc.state, 1u << 0 | 1u << 9);
        svc.state.recmode.store(kRecRecording);
        ASSERT_TRUE(waitUntil([&] { return svc.state.rectime.load() >= 40 * 2048; }, 20000));
        const std::uint32_t before = svc.state.rectime.load();
        service.stop();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(service.running());
        EXPECT_NE(out.find("Close Rec File write"), std::string::npos);
        EXPECT_EQ(svc.state.reclock.load(), 0);
        EXPECT_EQ(svc.state.recmode.load(), kRecStopped);

        // Both files hold every block taken before the stop, in order, with
        // headers true to their size.
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(tracks.path())) {
            const std::string file = test::readFile(e.path());
            const int c = e.path().filename().string().ends_with("_10.wav") ? 9 : 0;
            ++files;
            ASSERT_GE(file.size(), 44u);
            const std::uint32_t data = test::le32(file, 40);
            EXPECT_EQ(file.size(), 44u + data);
            EXPECT_GE(data / 3, before);
            const long first = test::le24(file, 44) >> 5;
            for (std::uint32_t i = 0; i < data / 3; i += 997)
                ASSERT_EQ(test::le24(file, 44 + 3ull * i), test::patternTrackValue(first + i, c));
        }
        EXPECT_EQ(files, 2);
    }
}

}  // namespace
}  // namespace quorvel
