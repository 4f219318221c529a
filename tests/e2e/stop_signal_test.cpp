// A stop signal is a stop: SIGTERM (systemctl stop or restart, a package
// upgrade, a shutdown of the board), SIGINT and SIGHUP during a recording end
// it as rec_stop does, every block up to the signal in the files, their
// headers true, closed and durable, and the process then exits with status 0
// well within systemd's stop timeout. Durable is shown the hard way: the disk
// (ext4 on a loop device) loses its power right after the exit and is
// mounted again.
#include <signal.h>

#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kit.h"

namespace quorvel::e2e {
namespace {

constexpr unsigned kRate = 44100;
const std::vector<unsigned> kInputs = {0, 13, 31};
constexpr int kExitWithinMs = 5000;

struct StopSignal {
    const char* label;
    int number;
};
void PrintTo(const StopSignal& s, std::ostream* out) {
    *out << s.label;
}

class StopSignalDuringARecording : public ServiceOnFaultyDisk,
                                   public ::testing::WithParamInterface<StopSignal> {
  protected:
    // What every file of the take is, read before and after the power cut.
    void expectEveryBlockUpToTheSignal(const std::string& prefix, const Moment& press,
                                       const Moment& signalled, const InterfaceClock& clock) {
        EXPECT_EQ(clock.rate, kRate);
        const auto files = readTake(prefix);
        ASSERT_EQ(files.size(), kInputs.size());
        for (const TakeFile& f : files) {
            EXPECT_EQ(f.data, files[0].data) << f.name;
            expectTrueToTheClock(f, clock, press, &signalled, Silence::kNone);
        }
    }
};

TEST_P(StopSignalDuringARecording, EndsTheTakeAsAStopDoesAndExitsWithStatus0) {
    loop_disk = std::make_unique<LoopDisk>(128);
    ASSERT_TRUE(loop_disk->mounted());
    ASSERT_NO_FATAL_FAILURE(startService(1, loop_disk->boardSync()));
    for (unsigned c : kInputs) command("rec_toggle_" + std::to_string(c));
    std::mt19937 random(faultSeed());
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 3000)(random)));
    Moment press;
    const std::string prefix = record(&press);
    ASSERT_FALSE(prefix.empty());
    // Signalled anywhere within a part of the recorder's work.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(2500, 5500)(random)));

    const std::size_t from = svc->lines().size();
    Moment signalled = momentNow();
    svc->signal(GetParam().number);
    answered(signalled);
    EXPECT_TRUE(svc->waitForLine("Close Rec File write", kExitWithinMs, from));
    EXPECT_EQ(svc->waitExit(kExitWithinMs), 0);
    const InterfaceClock clock = interfaceClock();
    svc.reset();
    {
        SCOPED_TRACE("after the exit");
        expectEveryBlockUpToTheSignal(prefix, press, signalled, clock);
    }

    loop_disk->cut();
    loop_disk->unmount();
    loop_disk->mount();
    ASSERT_TRUE(loop_disk->mounted());
    SCOPED_TRACE("after a power cut that followed the exit");
    expectEveryBlockUpToTheSignal(prefix, press, signalled, clock);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalDuringARecording,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM},
                                           StopSignal{"SIGINT", SIGINT},
                                           StopSignal{"SIGHUP", SIGHUP}),
                         test::vif::CaseLabel{});

// A playback running when the signal comes is stopped, and the process exits
// with status 0 all the same.
class StopSignalDuringAPlayback : public ServiceOnFaultyDisk {};

TEST_F(StopSignalDuringAPlayback, StopsItAndExitsWithStatus0) {
    ASSERT_NO_FATAL_FAILURE(startService(4));
    command("rec_toggle_2");
    record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames, 30000));
    stop();
    command("rec_play");
    ASSERT_TRUE(svc->waitForLine("fill buffer", 10000));
    ASSERT_TRUE(waitUntil([&] { return status()[31] == 1; }, 5000));
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->waitExit(kExitWithinMs), 0);
}

}  // namespace
}  // namespace quorvel::e2e
