// The interface's faults during a recording, at real time on the virtual
// interface: an overrun or a storm of them is recovered in place and costs at
// most a block each; an interface unplugged for a while is opened again once
// it is back, and the take keeps the time it was away as silence. Either way
// the take is as long as the wall time from the press to the stop, and its
// files hold the interface's frames in order around the silence.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "pattern.h"

namespace quorvel::e2e {
namespace {

namespace vif = quorvel::vif;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;

struct CaptureFault {
    const char* label;
    const char* file;
    const char* contents;
    const char* lost_line;
    int hold_ms;   // how long the fault lasts
    bool reopens;  // the interface is gone for a while: closed and opened again
};

class CaptureFaults : public ServiceOnInterface,
                      public ::testing::WithParamInterface<CaptureFault> {};

TEST_P(CaptureFaults, TheTakeKeepsTheWallTimeAndTheFramesInOrder) {
    const CaptureFault& fault = GetParam();
    ASSERT_NO_FATAL_FAILURE(startService(1));
    for (int c : {0, 1, 31}) command("rec_toggle_" + std::to_string(c));
    const auto pressed = Clock::now();
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(2 * kRate, 20000));

    const std::size_t from = svc->lines().size();
    vif.set(fault.file, fault.contents);
    ASSERT_TRUE(svc->waitForLine(fault.lost_line, 10000, from));
    ::usleep(static_cast<useconds_t>(fault.hold_ms) * 1000);
    vif.remove(fault.file);
    // Recording again, for a second more.
    const std::uint32_t back = rectime(status());
    ASSERT_TRUE(recordedAtLeast(back + kRate, 20000));
    const auto before_stop = Clock::now();
    command("rec_stop");
    const auto stopped = Clock::now();
    ASSERT_TRUE(svc->waitForLine("Close Rec File write", 10000, from));

    const int faults = svc->countLines("Samples Lost!!! ", from);
    const int pauses = svc->countLines("Audio-Stream-Exit ", from);
    EXPECT_GE(faults, 1);
    if (fault.reopens) {
        EXPECT_GE(pauses, 1);
    } else {
        EXPECT_EQ(pauses, 0) << "recovered in place, no re-open";
        EXPECT_EQ(svc->findLine("Start Record loop!!!", from), -1);
    }
    // The replies queued meanwhile pass first.
    EXPECT_TRUE(waitUntil([&] { return status()[96] == std::min(faults, 100); }, 5000));
    EXPECT_EQ(svc->findLine("open record files ", from), -1) << "the same files";

    // The take's length is the wall time from the press to the stop, within a
    // block per fault (and the two blocks in which press and stop were taken).
    const double wall_early = std::chrono::duration<double>(before_stop - pressed).count();
    const double wall_late = std::chrono::duration<double>(stopped - pressed).count();
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 3u);
    const unsigned channels[] = {0, 1, 31};
    const double slack = (4.0 + faults) * kBlock;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.size, 44u + t.data);
        EXPECT_EQ(t.data, tracks[0].data);
        const auto frames = static_cast<double>(t.frame.size());
        EXPECT_GE(frames, wall_early * kRate - slack);
        EXPECT_LE(frames, wall_late * kRate + slack);
        // The interface's frames in order, silence in whole blocks between them
        // where it delivered nothing: the frames go on after it where they
        // stopped.
        int silent_blocks = 0;
        ASSERT_NO_FATAL_FAILURE(expectFramesInOrder(t, channels[i], silent_blocks));
        if (fault.reopens) {
            // The time it was away: the fault, the 3 s pauses and the opens.
            const double away_min = fault.hold_ms / 1000.0 - 0.5;
            const double away_max = fault.hold_ms / 1000.0 + 3.0 * pauses + 1.0;
            EXPECT_GE(silent_blocks, static_cast<int>(away_min * kRate / kBlock));
            EXPECT_LE(silent_blocks, static_cast<int>(away_max * kRate / kBlock) + 1);
        } else {
            EXPECT_LE(silent_blocks, faults) << "at most a block per overrun";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CaptureFaults,
                         ::testing::Values(CaptureFault{"xrun", "capture.xrun", "",
                                                        "Samples Lost!!! -32 ", 500, false},
                                           // One overrun every 100 ms for 10 s.
                                           CaptureFault{"storm", "capture.xrun_storm", "100 10000",
                                                        "Samples Lost!!! -32 ", 10500, false},
                                           CaptureFault{"unplug_1s", "capture.unplug", "1000",
                                                        "Samples Lost!!! -19 ", 1000, true},
                                           CaptureFault{"unplug_5s", "capture.unplug", "5000",
                                                        "Samples Lost!!! -19 ", 5000, true}),
                         test::vif::CaseLabel{});

}  // namespace
}  // namespace quorvel::e2e
