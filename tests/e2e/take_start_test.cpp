// A take begins at the press: whatever the moment within the recorder's work,
// the first frame of every file is the block in which rec_record was taken,
// the take ends with the block in which rec_stop was, and the file names
// carry the time of the press.
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kit.h"

namespace quorvel::e2e {
namespace {

const std::vector<unsigned> kInputs = {1, 30};
constexpr int kTakes = 5;

class TakeStart : public ServiceOnFaultyDisk {};

TEST_F(TakeStart, EveryTakeBeginsAtItsPressAndEndsAtItsStop) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    for (unsigned c : kInputs) command("rec_toggle_" + std::to_string(c));
    std::mt19937 random(faultSeed());
    for (int k = 0; k < kTakes; ++k) {
        SCOPED_TRACE("take " + std::to_string(k + 1));
        // Anywhere within the recorder's half of the ring, 3 s at 44.1 kHz.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 3000)(random)));
        Moment press, stopped;
        const std::string prefix = record(&press);
        ASSERT_FALSE(prefix.empty());
        // A second at least, so that no two takes share a name's second.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 2000)(random)));
        stop(&stopped);

        const auto names = prefixesOf(press);
        EXPECT_NE(std::find(names.begin(), names.end(), prefix), names.end())
            << prefix << " is not the time of the press, " << names.front();
        const auto files = readTake(prefix);
        ASSERT_EQ(files.size(), kInputs.size());
        const InterfaceClock clock = interfaceClock();
        for (const TakeFile& f : files)
            expectTrueToTheClock(f, clock, press, &stopped, Silence::kNone);
    }
}

}  // namespace
}  // namespace quorvel::e2e
