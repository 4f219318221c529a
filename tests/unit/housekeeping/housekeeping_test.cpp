#include <algorithm>

#include <gtest/gtest.h>

#include "housekeeping/housekeeping.h"
#include "support/fixture.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test::Service;

TEST(FreeSpace, WholeMebibytesWithEveryDivisionTruncating) {
    struct Case {
        unsigned long long bsize, bavail;
        std::int32_t mib;
    } cases[] = {
        {4096, 1000, 3},
        {4096, 255, 0},
        {4096, 256, 1},
        {4096, 4096, 16},
        {255, 1u << 30, 0},
        {1024, 1 << 20, 1024},
        {4096, 1ull << 32, 16777216},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freeMiB(c.bsize, c.bavail), c.mib) << c.bsize << "x" << c.bavail;
}

TEST(FreeSpace, QueriesTheFileSystemOrGivesMinusOne) {
    test::TempDir dir;
    EXPECT_GE(GetAvailableSpace(dir.path().c_str()), 0);
    EXPECT_EQ(GetAvailableSpace("/nonexistent/quorvel/disk/"), -1);
}

class HousekeepingTest : public ::testing::Test {
  protected:
    // Runs n turns and returns the shell commands of each, and leftspace after each.
    void turns(int n) {
        for (int t = 0; t < n; ++t) {
            svc.world.clear();
            ::testing::internal::CaptureStdout();
            hk.turn();
            printed.push_back(::testing::internal::GetCapturedStdout());
            commands.push_back(svc.world.commands());
            space.push_back(svc.state.leftspace.load());
        }
    }

    // The clock values a connect stores, and the request to set the clock.
    void requestClock(int year, int month, int day, int hour, int minute, int second) {
        EngineState& s = svc.state;
        s.year = year;
        s.month = month;
        s.day = day;
        s.hour = hour;
        s.minute = minute;
        s.second = second;
        s.time_sync = 1;
    }

    Service svc;
    Housekeeping hk{svc.ctx};
    std::vector<std::vector<std::string>> commands;
    std::vector<std::int32_t> space;
    std::vector<std::string> printed;
};

TEST_F(HousekeepingTest, SyncEveryEleventhTurnAndSpaceOnTheFirstAndOneTurnBeforeEachSync) {
    // The disk is there for the first turn only.
    test::TempDir dir;
    svc.settings.space_path = dir.path();
    turns(1);
    svc.settings.space_path = "/nonexistent/quorvel/disk/";
    turns(33);
    ASSERT_GE(space[0], 0);
    for (int t = 0; t < 34; ++t) {
        const int turn = t + 1;
        const bool sync = turn % 11 == 1;
        EXPECT_EQ(commands[t],
                  sync ? std::vector<std::string>{"sync &"} : std::vector<std::string>{})
            << "turn " << turn;
        // Measured on turn 1, then (failing here) on turns 11, 22, 33.
        EXPECT_EQ(space[t], turn < 11 ? space[0] : -1) << "turn " << turn;
    }
    EXPECT_EQ(svc.world.sleeps(), std::vector<unsigned>{1000000});
}

TEST_F(HousekeepingTest, LeftspaceIsTheFreeSpaceOfTheDiskFromTheFirstTurnOn) {
    test::TempDir dir;
    svc.settings.space_path = dir.path();
    // The disk is shared with whatever else runs here: its free space may dip
    // and come back between two looks. The figure must lie between a look just
    // before and one just after its first turn; a moving disk gets new tries, a
    // wrong figure (another unit, another disk, none) fails every one of them.
    std::int32_t before = -1, after = -1, figure = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        Housekeeping fresh{svc.ctx};
        svc.state.leftspace.store(-7);
        before = GetAvailableSpace(dir.path().c_str());
        ::testing::internal::CaptureStdout();
        fresh.turn();
        ::testing::internal::GetCapturedStdout();
        figure = svc.state.leftspace.load();
        after = GetAvailableSpace(dir.path().c_str());
        ASSERT_GE(before, 0);
        if (figure >= std::min(before, after) && figure <= std::max(before, after)) break;
    }
    EXPECT_GE(figure, std::min(before, after));
    EXPECT_LE(figure, std::max(before, after));
}

TEST_F(HousekeepingTest, ClockCommandFromTheConnectValues) {
    turns(1);  // the first sync
    EngineState& s = svc.state;
    requestClock(2024, 1, 31, 12, 34, 56);
    turns(1);
    EXPECT_EQ(commands.back(),
              std::vector<std::string>{"date +%Y%m%d%T -s \"20240131 12:34:56\" &"});
    EXPECT_EQ(printed.back(), "date +%Y%m%d%T -s \"20240131 12:34:56\"\n");
    EXPECT_EQ(s.time_sync, 0);

    requestClock(7, 2, 3, 4, 5, 6);
    turns(1);
    EXPECT_EQ(commands.back(),
              std::vector<std::string>{"date +%Y%m%d%T -s \"00070203 04:05:06\" &"});
}

TEST_F(HousekeepingTest, AClockRequestArrivingWhileOneIsCarriedOutIsCarriedOutNextTurn) {
    EngineState& s = svc.state;
    // The app connects again while the shell runs the first clock command.
    const auto shell = svc.world.seams.shell;
    svc.world.seams.shell = [&](const std::string& line) {
        if (line.starts_with("date") && s.year.load() == 2024) {
            s.year = 2025;
            s.time_sync = 1;
        }
        return shell(line);
    };
    requestClock(2024, 1, 31, 12, 34, 56);
    turns(3);
    EXPECT_EQ(commands[0],
              (std::vector<std::string>{"date +%Y%m%d%T -s \"20240131 12:34:56\" &", "sync &"}));
    EXPECT_EQ(commands[1], std::vector<std::string>{"date +%Y%m%d%T -s \"20250131 12:34:56\" &"});
    EXPECT_TRUE(commands[2].empty());
    EXPECT_EQ(s.time_sync, 0);
}

// Dropped while a lock is held, and also while a recording or a playback has
// been asked for in the turn before (its thread has not taken its lock yet).
TEST_F(HousekeepingTest, UpdateRequestIsDroppedWhileAnythingRecordsOrPlays) {
    turns(1);
    struct Case {
        int reclock, playlock, recmode, playmode;
        bool starts;
    } cases[] = {{1, 0, 0, 0, false}, {0, 1, 0, 0, false}, {0, 2, 0, 0, false},
                 {0, 0, 2, 0, false}, {0, 0, 1, 0, false}, {0, 0, 0, 1, false},
                 {0, 0, 0, 4, false}, {0, 0, 0, 12, true}, {0, 0, 0, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.reclock << c.playlock << c.recmode << c.playmode);
        svc.state.reclock = c.reclock;
        svc.state.playlock = c.playlock;
        svc.state.recmode = c.recmode;
        svc.state.playmode = c.playmode;
        svc.state.update_until_ms = 0;
        svc.state.get_update = 1;
        turns(1);
        const auto started = [&] {
            return std::count(commands.back().begin(), commands.back().end(), "quorvel-update &");
        };
        EXPECT_EQ(started(), c.starts ? 1 : 0);
        EXPECT_EQ(svc.state.get_update, 0);
        // Once started, an update is under way until the updater's first word at the latest.
        EXPECT_EQ(svc.state.update_until_ms, c.starts ? svc.settings.update_start_ms : 0u);
        turns(1);  // not kept for later
        EXPECT_EQ(started(), 0);
    }
}

}  // namespace
}  // namespace quorvel
