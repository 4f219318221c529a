// The virtual interface's buffer model on a clock the test moves: period steps, holding at
// a full capture or empty playback buffer, resuming, and the moments a poller is woken.
#include "device_clock.h"

#include <gtest/gtest.h>

namespace quorvel::vif {
namespace {

// 48 kHz frames of 1/48000 s; a period of 2048 frames, a buffer of four.
constexpr std::uint64_t kPeriod = 2048;
constexpr std::uint64_t kBuffer = 4 * kPeriod;
constexpr double kRate = 48000;
constexpr std::int64_t kStart = 1'000'000'000;

std::int64_t at(double frames, double speed = 1) {
    return kStart + static_cast<std::int64_t>(frames * 1e9 / (kRate * speed));
}

DeviceClock started(Direction direction, double speed = 1) {
    DeviceClock clock(direction, kBuffer, kPeriod, kRate * speed);
    clock.prepare();
    clock.start(kStart);
    return clock;
}

TEST(DeviceClock, CaptureFillsInWholePeriods) {
    const struct {
        double frames_elapsed;
        std::uint64_t avail;
    } steps[] = {
        {0, 0},
        {kPeriod - 1, 0},
        {kPeriod + 1, kPeriod},
        {2.5 * kPeriod, 2 * kPeriod},
        {4 * kPeriod + 1, kBuffer},
    };
    for (const auto& step : steps) {
        DeviceClock clock = started(Direction::Capture);
        clock.advance(at(step.frames_elapsed));
        EXPECT_EQ(clock.avail(), step.avail) << step.frames_elapsed << " frames in";
    }
}

TEST(DeviceClock, SpeedShortensThePeriod) {
    DeviceClock clock = started(Direction::Capture, 8);
    clock.advance(at(kPeriod + 1, 8));
    EXPECT_EQ(clock.avail(), kPeriod);
    EXPECT_NEAR(double(clock.deadline(2 * kPeriod)),
                double(at(2 * kPeriod, 8) + DeviceClock::kDeadlineMarginNs), 2);
}

TEST(DeviceClock, FullCaptureBufferHoldsThenResumesFromTheRead) {
    DeviceClock clock = started(Direction::Capture);
    // Nobody reads for ten buffers' time: the device stops at a full buffer, no overrun.
    const std::int64_t late = at(10 * kBuffer);
    clock.advance(late);
    EXPECT_EQ(clock.avail(), kBuffer);
    EXPECT_EQ(clock.hw(), kBuffer);

    // The client reads one period; the next one comes a whole period later, not at once.
    clock.transferred(kPeriod);
    clock.advance(late);
    EXPECT_EQ(clock.avail(), kBuffer - kPeriod);
    const std::int64_t period_ns = at(kPeriod) - kStart;
    const std::int64_t next = clock.deadline(kBuffer);
    EXPECT_NEAR(double(next - late), double(period_ns), 1e4);
    clock.advance(next);
    EXPECT_EQ(clock.avail(), kBuffer);
}

TEST(DeviceClock, EmptyPlaybackBufferHoldsThenPlaysOnFromTheWrite) {
    DeviceClock clock(Direction::Playback, kBuffer, kPeriod, kRate);
    clock.prepare();
    EXPECT_EQ(clock.avail(), kBuffer) << "a prepared playback buffer is all room";
    clock.transferred(kBuffer);
    EXPECT_EQ(clock.avail(), 0u);
    clock.start(kStart);
    clock.advance(at(kPeriod - 1));
    EXPECT_EQ(clock.avail(), 0u);
    clock.advance(at(kPeriod + 1));
    EXPECT_EQ(clock.avail(), kPeriod);

    // Starved for ten buffers' time: everything is played and the device waits.
    const std::int64_t late = at(10 * kBuffer);
    clock.advance(late);
    EXPECT_EQ(clock.hw(), kBuffer);
    EXPECT_EQ(clock.avail(), kBuffer);
    // Two more periods written: they take two periods from now to play.
    clock.transferred(2 * kPeriod);
    clock.advance(late);
    EXPECT_EQ(clock.avail(), kBuffer - 2 * kPeriod);
    const std::int64_t period_ns = at(kPeriod) - kStart;
    EXPECT_NEAR(double(clock.deadline(kBuffer) - late), 2.0 * period_ns, 1e4);
}

TEST(DeviceClock, DrainEndsOnTheLastFrameNotAPeriodBoundary) {
    DeviceClock clock = started(Direction::Playback);
    clock.transferred(kPeriod + 100);
    const std::int64_t done = clock.deadline(kBuffer);
    EXPECT_NEAR(double(done), double(at(kPeriod + 100) + DeviceClock::kDeadlineMarginNs), 2);
    clock.advance(done);
    EXPECT_EQ(clock.hw(), kPeriod + 100);
    EXPECT_EQ(clock.avail(), kBuffer);
}

TEST(DeviceClock, DeadlineIsNowWhenReadyAndNeverWhenStopped) {
    DeviceClock playback(Direction::Playback, kBuffer, kPeriod, kRate);
    playback.prepare();
    EXPECT_EQ(playback.deadline(kPeriod), 0) << "room already";
    playback.transferred(kBuffer);
    EXPECT_EQ(playback.deadline(kPeriod), -1) << "full and not started";

    DeviceClock capture = started(Direction::Capture);
    capture.stop(at(kPeriod / 2.0));
    EXPECT_EQ(capture.deadline(kPeriod), -1);
    capture.advance(at(10 * kBuffer));
    EXPECT_EQ(capture.avail(), 0u) << "a stopped device does not move";
}

TEST(DeviceClock, WakesExactlyWhenThePeriodIsThere) {
    DeviceClock clock = started(Direction::Capture);
    for (int period = 1; period <= 8; ++period) {
        const std::int64_t wake = clock.deadline(kPeriod);
        clock.advance(wake - 2 * DeviceClock::kDeadlineMarginNs);
        EXPECT_EQ(clock.avail(), 0u) << "period " << period << " woken early";
        clock.advance(wake);
        ASSERT_EQ(clock.avail(), kPeriod) << "period " << period;
        clock.transferred(kPeriod);
    }
    EXPECT_EQ(clock.hw(), 8 * kPeriod);
}

}  // namespace
}  // namespace quorvel::vif
