#pragma once

// A take of all 32 inputs at 48 kHz on a recording disk that stalls once,
// for the stall tests (stall_test.cpp, stall_long_test.cpp): the disk is
// stallfs, the interface runs at its own speed, since a stall is wall time.

#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kit.h"

namespace quorvel::e2e {

constexpr unsigned kStallRate = 48000;
constexpr std::size_t kStallInputs = 32;

// When in the take the disk stops.
enum class StallMoment {
    kFirstWrite,  // at the first write after a quiet moment: the start of a part, the worst
    kRandom,      // at a moment picked at random, whatever the recorder is doing
};

struct StallCase {
    const char* label;
    int ms;
    StallMoment moment;
};
inline void PrintTo(const StallCase& c, std::ostream* out) {
    *out << c.label;
}

class StallDuringATake : public ServiceOnFaultyDisk {
  protected:
    struct Take {
        std::string prefix;
        Moment press, stop;
        StallFs::Window stall;
        std::vector<int> lost_while_held;  // the status's loss count, sampled during the stall
        std::vector<TakeFile> files;
    };

    // Records, stalls the disk once as asked, records on for after_ms once
    // the disk is back, stops and reads the take back.
    void recordThroughAStall(const StallCase& c, int after_ms, Take& take) {
        stallfs = std::make_unique<StallFs>();
        ASSERT_TRUE(stallfs->mounted());
        vif.set("rates", std::to_string(kStallRate));
        ASSERT_NO_FATAL_FAILURE(startService(1));
        command("rec_select");
        std::mt19937 random(faultSeed());
        // Pressed anywhere within a part of the recorder's work.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(random)));
        take.prefix = record(&take.press);
        ASSERT_TRUE(filesAppear(take.prefix, kStallInputs, 5000));
        if (c.moment == StallMoment::kFirstWrite) {
            // Armed once the files are open, so the first write of audio
            // that follows is the first one held.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stallfs->stallAtNextWrite(c.ms);
        } else {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 3000)(random)));
            stallfs->stallNow(c.ms);
        }
        ASSERT_TRUE(stallfs->waitForBegin(0, 10000)) << "no write reached the disk";
        std::optional<StallFs::Window> w;
        ASSERT_TRUE(waitUntil(
            [&] {
                take.lost_while_held.push_back(samplesLost(status()));
                w = stallfs->windows().front();
                return w->end > 0;
            },
            c.ms + 10000));
        take.stall = *w;
        std::printf("stall of %d ms by %s of %s from %.3f s to %.3f s of the take, %d held\n", c.ms,
                    w->by.c_str(), w->path.c_str(), w->begin - take.press.answered,
                    w->end - take.press.answered, w->held);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        stop(&take.stop);
        take.files = readTake(take.prefix);
    }

    // What every file of a take through a stall is: all 32, a true header, the
    // same length, the interface's frames in order and in time (with silence
    // only where frames were lost, when that is allowed), and as long as the
    // take was.
    void expectWholeTake(const Take& take, bool silence_allowed) {
        ASSERT_EQ(take.files.size(), kStallInputs);
        const InterfaceClock clock = interfaceClock();
        EXPECT_EQ(clock.rate, kStallRate);
        for (const TakeFile& f : take.files) {
            EXPECT_EQ(f.data, take.files[0].data) << f.name << ": every file of the take as long";
            expectTrueToTheClock(f, clock, take.press, &take.stop,
                                 silence_allowed ? Silence::kWhereLost : Silence::kNone);
        }
    }
};

// A stall that memory covers: nothing lost, and nothing told lost.
class StallWithinMemory : public StallDuringATake, public ::testing::WithParamInterface<StallCase> {
  protected:
    void expectNothingLost(int after_ms) {
        Take take;
        ASSERT_NO_FATAL_FAILURE(recordThroughAStall(GetParam(), after_ms, take));
        EXPECT_GE(take.stall.end - take.stall.begin, GetParam().ms / 1000.0);
        EXPECT_GE(take.stall.held, 1);
        EXPECT_EQ(samplesLost(latestStatus()), 0);
        EXPECT_EQ(LocalClient().lostMs(), 0u);
        EXPECT_TRUE(lossLines(*svc).empty());
        EXPECT_EQ(countLines("Sample buffer Lost!!!"), 0);
        expectWholeTake(take, false);
    }
};

}  // namespace quorvel::e2e
