// The power fails in the middle of a take: the disk (ext4 on a loop device)
// stops at once without flushing its journal, the service dies with the
// board, and at the next boot the disk is mounted again. Takes of 3.5 s to
// 20 s, cut at moments picked at random: every file of each take is there and
// valid (its header true to its size), holds the interface's frames in order
// from the press on, and misses at most the last 3 s.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kit.h"

namespace quorvel::e2e {
namespace {

constexpr unsigned kRate = 44100;
constexpr double kMostLostSeconds = 3.0;
const std::vector<unsigned> kInputs = {0, 3, 8, 13, 19, 24, 30, 31};

class PowerCut : public ServiceOnFaultyDisk {};

TEST_F(PowerCut, EveryTakeKeepsValidFilesWithAllButItsLastSeconds) {
    loop_disk = std::make_unique<LoopDisk>(384);
    ASSERT_TRUE(loop_disk->mounted());
    std::mt19937 random(faultSeed());
    // Lengths from just over what the files may lose to a long one, in an
    // order and with a moment of cutting of chance's choosing.
    std::vector<double> lengths = {3.5, 5.0, 7.5, 11.0, 15.0, 20.0};
    std::shuffle(lengths.begin(), lengths.end(), random);
    for (double& s : lengths) s += std::uniform_real_distribution<double>(0, 0.7)(random);

    for (const double seconds : lengths) {
        SCOPED_TRACE("a take cut after " + std::to_string(seconds) + " s");
        ASSERT_NO_FATAL_FAILURE(startService(1, loop_disk->boardSync()));
        for (unsigned c : kInputs) command("rec_toggle_" + std::to_string(c));
        // Pressed anywhere within a part of the recorder's work.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 3000)(random)));
        Moment press;
        const std::string prefix = record(&press);
        ASSERT_FALSE(prefix.empty());
        const double cut_at = press.answered + seconds;
        while (momentNow().asked < cut_at)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        Moment cut = momentNow();
        loop_disk->cut();
        answered(cut);
        svc->signal(SIGKILL);
        EXPECT_EQ(svc->waitExit(5000), 128 + SIGKILL);
        const InterfaceClock clock = interfaceClock();
        EXPECT_EQ(clock.rate, kRate);
        svc.reset();
        loop_disk->unmount();
        loop_disk->mount();
        ASSERT_TRUE(loop_disk->mounted());

        // Each take is judged on its own, so that all of them are seen, and
        // each file up to its first fault.
        const auto files = readTake(prefix);
        std::printf("take cut after %.2f s: %zu files,", cut.asked - press.answered, files.size());
        for (const TakeFile& f : files)
            std::printf(" %.2f s", static_cast<double>(f.frames) / kRate);
        std::printf("\n");
        EXPECT_EQ(files.size(), kInputs.size()) << "files of the take are missing";
        const auto expectSound = [&](const TakeFile& f) {
            SCOPED_TRACE(f.name);
            EXPECT_NE(std::find(kInputs.begin(), kInputs.end(), f.channel), kInputs.end());
            ASSERT_GT(f.data, 0u) << "the file holds no audio (" << f.size << " bytes)";
            expectTrueToTheClock(f, clock, press, nullptr, Silence::kNone);
            const double missing = secondsMissingAtTheEnd(f.frames, clock, press, cut);
            EXPECT_LE(missing, kMostLostSeconds)
                << "holds " << static_cast<double>(f.frames) / kRate << " s";
        };
        for (const TakeFile& f : files) expectSound(f);
    }
}

}  // namespace
}  // namespace quorvel::e2e
