#include "fileplayer/file_player.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileplayer/player_rig.h"
#include "support/audio_files.h"
#include "support/resident.h"

namespace quorvel {
namespace {

using test::ThreadRig;
using test::writeWav;

const auto* const kMpg123 = ::testing::AddGlobalTestEnvironment(new test::Mpg123Environment);

std::vector<std::int32_t> constant(int frames, std::int32_t value) {
    return std::vector<std::int32_t>(2 * static_cast<std::size_t>(frames), value);
}

std::string pathOf(EngineState& s) {
    char p[kPathBytes];
    s.path.readString(0, kPathBytes, p, sizeof p);
    return p;
}

std::vector<std::string> namesOf(EngineState& s) {
    std::vector<std::string> out;
    for (int i = 0; i < s.playlistlength.load(); ++i) {
        char name[kPlayEntryBytes];
        s.playfilelist.readString(static_cast<std::size_t>(i) * kPlayEntryBytes,
                                  protocol::kPlayEntryNameSize, name, sizeof name);
        out.push_back(name);
    }
    return out;
}

class FilePlayerTest : public ::testing::Test {
  protected:
    void mkdir(const std::string& rel) {
        ASSERT_EQ(::mkdir(rig.file(rel).c_str(), 0755), 0) << rel;
    }
    // Blocks until the mode code changes (at most limit); returns how many ran.
    int blocksUntilCodeChanges(int limit) {
        const int code = rig.fp->newPlayMode();
        for (int n = 1; n <= limit; ++n) {
            rig.block();
            if (rig.fp->newPlayMode() != code) return n;
        }
        return -1;
    }

    ThreadRig rig;
};

TEST_F(FilePlayerTest, StartListsTheRootInTheSecondPassThenIdles) {
    mkdir("A");
    writeWav(rig.file("x.wav"), 48000, 16, constant(10, 1));
    rig.start();
    EXPECT_EQ(rig.output(), "Start mp3 thread\nstereoBSize 16384\n");
    EXPECT_EQ(pathOf(rig.s()), rig.media.path());
    EXPECT_EQ(rig.s().playmode.load(), 12);

    rig.block();
    EXPECT_EQ(rig.s().playlistlength.load(), 0);
    EXPECT_EQ(rig.fp->newPlayMode(), -12);
    EXPECT_EQ(rig.s().playfilenumber.load(), -1);  // clamped to the still empty list
    rig.block();
    EXPECT_EQ(namesOf(rig.s()), (std::vector<std::string>{"A", "x.wav"}));
    EXPECT_EQ(rig.s().playmode.load(), 0);
    EXPECT_EQ(rig.s().playfilelistcounter.load(), -2);
    EXPECT_EQ(rig.s().playfilenumber.load(), -1);

    for (int i = 0; i < 5; ++i) {
        const int bn = rig.fp->bn();
        rig.s().playtime = 99;
        rig.block();
        EXPECT_EQ(rig.fp->bn(), (bn + 1) % kRingBlocks);
        EXPECT_EQ(rig.s().playtime.load(), 0u);
    }
    for (int i = 0; i < kRingBlocks; ++i) EXPECT_EQ(rig.s().playbufferOK[i].load(), 0);
}

TEST(FilePlayerModeCode, EndOfBlockTurnsPlaymodeIntoTheModeCode) {
    const struct {
        const char* what;
        int playfilenumber, playmode, cuemode, playlock;
        int playmode_after, code, playlock_after, cuemode_after, playfilenumber_after;
    } cases[] = {
        {"a stop after a directory", 1, 6, 0, 0, 0, 0, 0, 0, 1},
        {"the end of a file plays the next", 1, 5, 0, 2, 1, 7, 2, 0, 2},
        {"the end of a file cues the next", 1, 5, 1, 2, 4, 7, 2, 2, 2},
        {"the end of the last file stops", 2, 5, 0, 2, 0, 0, 0, 0, 3},
        {"the end on a directory entry", 0, 5, 0, 2, 6, -6, 0, 0, 0},
        {"playing", 1, 1, 0, 2, 1, 6, 2, 0, 1},
        {"cueing makes the search pending", 1, 4, 1, 2, 4, 6, 2, 2, 1},
        {"a cued file", 2, 3, 4, 2, 3, 7, 2, 4, 2},
        {"a list request gives the output back", 1, 12, 0, 2, 12, -12, 0, 0, 1},
        {"the multitrack player's lock is not the file player's", 1, 0, 0, 1, 0, 0, 1, 0, 1},
        {"play_next while the multitrack player holds the output", 2, 4, 1, 1, 0, 0, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadRig r;
        ASSERT_EQ(::mkdir(r.file("d").c_str(), 0755), 0);
        writeWav(r.file("a.wav"), 48000, 16, constant(10, 1));
        writeWav(r.file("b.wav"), 48000, 16, constant(10, 1));
        r.startListed();
        ASSERT_EQ(r.s().playlistlength.load(), 3);
        r.s().playfilenumber = c.playfilenumber;  // the next pass takes its stat
        r.s().playmode = c.playmode;
        r.s().cuemode = c.cuemode;
        r.s().playlock = c.playlock;
        r.block();
        EXPECT_EQ(r.s().playmode.load(), c.playmode_after);
        EXPECT_EQ(r.fp->newPlayMode(), c.code);
        EXPECT_EQ(r.s().playlock.load(), c.playlock_after);
        EXPECT_EQ(r.s().cuemode.load(), c.cuemode_after);
        EXPECT_EQ(r.s().playfilenumber.load(), c.playfilenumber_after);
    }
}

TEST_F(FilePlayerTest, EntersAFolderAndGoesUp) {
    mkdir("a");
    mkdir("a/b");
    writeWav(rig.file("a/in.wav"), 48000, 16, constant(10, 1));
    for (const char* name : {"1.wav", "2.wav", "3.wav"})
        writeWav(rig.file(std::string("a/b/") + name), 48000, 16, constant(10, 1));
    writeWav(rig.file("x.wav"), 48000, 16, constant(10, 1));
    rig.startListed();
    ASSERT_EQ(namesOf(rig.s()), (std::vector<std::string>{"a", "x.wav"}));

    rig.s().playfilenumber = 0;
    rig.s().playmode = 10;
    rig.blocks(2);  // 10 -> 12: the directory is entered
    EXPECT_EQ(pathOf(rig.s()), rig.file("a"));
    EXPECT_EQ(rig.s().playfilenumber.load(), 0);
    EXPECT_EQ(rig.s().playmode.load(), 12);
    rig.block();  // 12 -> 0: and listed
    EXPECT_EQ(namesOf(rig.s()), (std::vector<std::string>{"b", "in.wav"}));
    EXPECT_EQ(rig.s().playmode.load(), 0);

    rig.s().playfilenumber = 0;
    rig.s().playmode = 10;
    rig.blocks(3);
    EXPECT_EQ(pathOf(rig.s()), rig.file("a/b"));
    EXPECT_EQ(namesOf(rig.s()), (std::vector<std::string>{"1.wav", "2.wav", "3.wav"}));

    rig.s().playfilenumber = 2;
    rig.s().playmode = 11;
    rig.blocks(3);  // 11 -> 0, the list, then the clamp of the next pass
    EXPECT_EQ(pathOf(rig.s()), rig.file("a"));
    EXPECT_EQ(namesOf(rig.s()), (std::vector<std::string>{"b", "in.wav"}));
    EXPECT_EQ(rig.s().playfilenumber.load(), 1);

    rig.s().playmode = 11;
    rig.blocks(2);
    rig.s().playmode = 11;
    rig.blocks(2);  // at the root already
    EXPECT_EQ(pathOf(rig.s()), rig.media.path());
    EXPECT_EQ(namesOf(rig.s()), (std::vector<std::string>{"a", "x.wav"}));
}

TEST_F(FilePlayerTest, PlaysThroughTheListToItsEnd) {
    // 3000 frames each: the input runs out in the second block of a file.
    writeWav(rig.file("a.wav"), 48000, 16, constant(3000, 1000));
    writeWav(rig.file("b.wav"), 48000, 16, constant(3000, 2000));
    rig.startListed();
    rig.s().playfilenumber = 0;
    rig.s().playmode = 10;
    rig.blocks(2);  // 10 -> 1, then the mode code of entry 0
    EXPECT_EQ(rig.s().playmode.load(), 1);
    rig.s().playlock = 2;  // as the engine gives the file player the output

    rig.block();                             // the open and the first block
    EXPECT_EQ(rig.s().playtime.load(), 0u);  // the engine has taken nothing yet: not below 0
    EXPECT_EQ(rig.sample(rig.lastBlock(), 1, 0), 1000 << 16);
    EXPECT_EQ(rig.s().playbufferOK[rig.lastBlock()].load(), 1);
    rig.block();
    EXPECT_EQ(rig.fp->player().endcounter(), kEndCountdown - 1);
    // With the ring full the countdown fires 128 blocks after the input ran
    // out: the engine has then played the file's last block.
    EXPECT_EQ(blocksUntilCodeChanges(200), kEndCountdown);
    // The engine has sent the whole file: the position stands at its end (its
    // 3000 frames and the one that eases the last into silence), not past it.
    EXPECT_EQ(rig.s().playtime.load(), 3001u);
    EXPECT_EQ(rig.s().playfilenumber.load(), 1);
    EXPECT_EQ(rig.s().playmode.load(), 1);
    rig.output();

    rig.block();  // teardown of a, the open of b
    const std::string lines = rig.output();
    EXPECT_NE(lines.find("emptybuffer 127\nFree wav\n"), std::string::npos);
    EXPECT_NE(lines.find("Open wav: " + rig.file("b.wav") + "\n"), std::string::npos);
    EXPECT_EQ(rig.sample(rig.lastBlock(), 1, 0), 2000 << 16);

    EXPECT_EQ(blocksUntilCodeChanges(200), kEndCountdown + 1);
    EXPECT_EQ(rig.s().playmode.load(), 0);
    EXPECT_EQ(rig.s().playfilenumber.load(), 2);  // until the next pass clamps it
    EXPECT_EQ(rig.s().playlock.load(), 0);
    rig.block();
    EXPECT_EQ(rig.s().playfilenumber.load(), 1);
    for (int i = 0; i < kRingBlocks; ++i) EXPECT_EQ(rig.s().playbufferOK[i].load(), 0);
}

TEST_F(FilePlayerTest, EveryFrameOfEachFileReachesTheDevice) {
    // Constant files, so that each one's frames can be counted where they sound.
    writeWav(rig.file("a.wav"), 48000, 16, constant(5000, 1000));
    writeWav(rig.file("b.wav"), 48000, 16, constant(3000, 2000));
    rig.start();
    test::EngineSim engine(rig, 0);  // in step with the thread from its start
    engine.blocks(3);
    ASSERT_EQ(rig.s().playlistlength.load(), 2);
    rig.s().playfilenumber = 0;
    rig.s().playmode = 10;
    engine.blocks(2 * kRingBlocks + 20);
    ASSERT_EQ(rig.s().playmode.load(), 0);  // through the list to its end
    const std::vector<std::int32_t>& out = engine.played;
    std::vector<std::pair<std::int32_t, int>> runs;  // value, length
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i == 0 || out[i] != out[i - 1]) runs.push_back({out[i], 0});
        ++runs.back().second;
    }
    std::vector<std::pair<std::int32_t, int>> sounding;
    for (const auto& run : runs)
        if (run.first != 0) sounding.push_back(run);
    EXPECT_EQ(sounding,
              (std::vector<std::pair<std::int32_t, int>>{{1000 << 16, 5000}, {2000 << 16, 3000}}));
}

// New outputs are heard at once: the blocks the file has queued ahead of the
// engine (nearly the whole ring, 5 s) move to them, all but the one the
// engine writes next, and nothing sounds on the old ones after that.
TEST(FilePlayerRouting, NewOutputsAreHeardWithinTwoBlocksOfTheChange) {
    const struct {
        const char* what;
        int left, right;
    } cases[] = {{"two other outputs", 4, 5},
                 {"the sides swapped", 1, 0},
                 {"the left side alone moved", 6, 1},
                 {"both sides on one output", 3, 3}};
    constexpr std::int32_t kLeftValue = 1000 << 16, kRightValue = 2000 << 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadRig rig;
        std::vector<std::int32_t> samples;
        for (int i = 0; i < 48000 * 10; ++i) {
            samples.push_back(1000);
            samples.push_back(2000);
        }
        writeWav(rig.file("a.wav"), 48000, 16, samples);
        rig.start();
        const std::vector<int> watched = {0, 1, 3, 4, 5, 6};
        test::EngineSim engine(rig, watched);
        engine.blocks(3);
        rig.s().playfilenumber = 0;
        rig.s().playmode = 10;
        engine.blocks(kRingBlocks + 10);  // sounding, with the ring full ahead
        ASSERT_EQ(rig.s().playmode.load(), 1);
        const std::size_t change = engine.played.size();
        ASSERT_EQ(engine.heard[0][change - 1], kLeftValue);
        rig.s().play_channel[0] = static_cast<std::uint8_t>(c.left);
        rig.s().play_channel[1] = static_cast<std::uint8_t>(c.right);
        engine.blocks(20);
        // The block the engine plays before the player sees the change, and
        // the one it writes next then, still sound as before.
        const std::size_t from = change + 2 * kBlockFrames;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const int ch = watched[i];
            const std::int32_t expected = ch == c.left    ? kLeftValue
                                          : ch == c.right ? kRightValue
                                                          : 0;
            int wrong = 0;
            for (std::size_t f = from; f < engine.heard[i].size(); ++f)
                wrong += engine.heard[i][f] != expected;
            EXPECT_EQ(wrong, 0) << "output " << ch + 1 << " from two blocks after the change";
        }
    }
}

TEST_F(FilePlayerTest, AFileOpenedDuringACountdownPlays) {
    writeWav(rig.file("a.wav"), 48000, 16, constant(100, 1000));
    writeWav(rig.file("b.wav"), 48000, 16, constant(30000, 2000));
    rig.startListed();
    rig.s().playfilenumber = 0;
    rig.s().playmode = 10;
    rig.blocks(3 + 10);  // a plays and ends; its countdown is running
    ASSERT_GE(rig.fp->player().endcounter(), 0);
    rig.s().playfilenumber = 1;
    rig.s().playmode = 10;
    rig.blocks(3);
    EXPECT_EQ(rig.fp->player().endcounter(), -1);
    EXPECT_EQ(rig.sample(rig.lastBlock(), 1, 0), 2000 << 16);
    EXPECT_EQ(blocksUntilCodeChanges(kEndCountdown + 2), -1);
    EXPECT_EQ(rig.s().playmode.load(), 1);
}

TEST_F(FilePlayerTest, CueHoldsTheCuedStartUntilPlay) {
    std::vector<std::int32_t> samples = constant(500, 0);
    for (int i = 0; i < 20000; ++i) {
        samples.push_back(10000 + i % 100);
        samples.push_back(-500);
    }
    writeWav(rig.file("cue.wav"), 48000, 16, samples);
    rig.startListed();
    rig.s().playfilenumber = 0;
    rig.s().cuemode = 2;  // "play_cue" while idle
    rig.s().playmode = 4;
    rig.block();  // the mode code of the entry; the search is pending
    EXPECT_EQ(rig.s().cuemode.load(), 2);
    rig.block();  // the open: the search finds frame 500
    EXPECT_EQ(rig.s().playmode.load(), 3);
    EXPECT_EQ(rig.s().cuemode.load(), 4);
    EXPECT_EQ(rig.sample(rig.lastBlock(), 0, 0), 10000 << 16);
    rig.blocks(5);  // held: the ring fills from the cue point on
    EXPECT_EQ(rig.s().cuemode.load(), 4);
    rig.output();

    rig.s().cuemode = 1;  // "play_play"
    rig.s().playmode = 2;
    rig.blocks(3);
    EXPECT_EQ(rig.s().playmode.load(), 2);
    EXPECT_EQ(rig.output().find("Free wav"), std::string::npos);  // the same file goes on
    // The ninth block produced since the cue point starts at input frame 500 + 8 * 2048.
    EXPECT_EQ(rig.sample(rig.lastBlock(), 0, 0), (10000 + (8 * 2048) % 100) << 16);
}

TEST(FilePlayerDirectoryEntry, SelectedForPlayingStopsWithoutAudio) {
    // Whatever its name says, a directory is not read as a WAV or MP3 file.
    for (const char* name : {"dir", "set.wav", "live.mp3"}) {
        SCOPED_TRACE(name);
        ThreadRig rig;
        ASSERT_EQ(::mkdir(rig.file(name).c_str(), 0755), 0);
        writeWav(rig.file("a.wav"), 48000, 16, constant(5000, 1000));
        rig.startListed();
        rig.s().playfilenumber = 0;  // "play_prev" onto the directory while cueing
        rig.s().cuemode = 1;
        rig.s().playmode = 4;
        rig.blocks(2);
        EXPECT_EQ(rig.s().playmode.load(), 6);
        rig.block();
        EXPECT_EQ(rig.s().playmode.load(), 0);
        EXPECT_EQ(rig.s().playfilenumber.load(), 0);
        EXPECT_EQ(rig.output().find("Open "), std::string::npos);
        for (int i = 0; i < kRingBlocks; ++i) EXPECT_EQ(rig.s().playbufferOK[i].load(), 0);
    }
}

TEST_F(FilePlayerTest, AnEntryOutsideTheListNamesNothing) {
    // An empty list: "play_next" leaves -1, and while cueing asks to play it.
    rig.startListed();
    rig.s().cuemode = 1;
    rig.s().playmode = 4;
    rig.blocks(3);
    EXPECT_EQ(rig.s().playmode.load(), 0);
    EXPECT_EQ(rig.output().find("Open "), std::string::npos);

    // With a list, the failed open moves on to entry 0.
    writeWav(rig.file("a.wav"), 48000, 16, constant(5000, 1000));
    rig.s().playmode = 12;
    rig.blocks(2);
    rig.s().cuemode = 0;
    rig.s().playfilenumber = -1;
    rig.s().playmode = 10;
    rig.blocks(4);
    EXPECT_EQ(rig.s().playfilenumber.load(), 0);
    EXPECT_EQ(rig.s().playmode.load(), 1);
    EXPECT_NE(rig.output().find("Open wav: " + rig.file("a.wav")), std::string::npos);
}

TEST(FilePlayerThread, EndsWhenTheEngineAsksAndTearsDownItsFile) {
    ThreadRig rig;
    writeWav(rig.file("a.wav"), 48000, 16, constant(300000, 1000));
    EngineState& s = rig.s();
    std::thread thread([&rig] { PlayFileReadMp3(rig.svc.ctx); });
    const auto until = [&s](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            s.mp3playrequest.post();  // the engine advancing
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    EXPECT_TRUE(until([&s] { return s.playlistlength.load() == 1 && s.playmode.load() == 0; }));
    s.playfilenumber = 0;
    s.playmode = 10;
    wakeIdleThreads(s);  // as every command does: the idle player may be resting
    // Once the first block is flagged the engine stops taking blocks: the file
    // stays open however fast the player fills the ring.
    EXPECT_TRUE(until([&s] {
        for (const auto& flag : s.playbufferOK)
            if (flag.load() == 1) return true;
        return false;
    }));
    s.mp3run = 2;
    s.mp3playrequest.post();
    wakeIdleThreads(s);
    thread.join();
    EXPECT_EQ(s.mp3run.load(), 0);
    const std::string lines = rig.output();
    EXPECT_EQ(lines.rfind("Start mp3 thread\nstereoBSize 16384\n", 0), 0u);
    EXPECT_NE(lines.find("emptybuffer 127\nFree wav\nStop mp3 thread\n"), std::string::npos);
    EXPECT_EQ(lines.substr(lines.size() - 16), "Stop mp3 thread\n");
}

TEST(FilePlayerResting, OnlyAnIdlePlayerWithNothingAboutToChangeRests) {
    const struct {
        const char* what;
        int playmode, playlock, mp3run;
        bool rests;
    } cases[] = {
        {"idle", 0, 0, 1, true},
        {"idle while the multitrack player plays", 0, 1, 1, true},
        {"an open request", 10, 0, 1, false},
        {"a list request", 12, 0, 1, false},
        {"playing", 1, 2, 1, false},
        {"the output still held", 0, 2, 1, false},
        {"asked to end", 0, 0, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadRig r;
        r.startListed();
        ASSERT_EQ(r.fp->newPlayMode(), 0);
        r.block();  // a block of the idle pass
        r.s().playmode = c.playmode;
        r.s().playlock = c.playlock;
        r.s().mp3run = c.mp3run;
        EXPECT_EQ(r.fp->resting(), c.rests);
    }
}

TEST(FilePlayerResting, TakesTheRequestsThatGatheredAndNoticesTheChangeAtTheNextBlock) {
    ThreadRig rig;
    writeWav(rig.file("a.wav"), 48000, 16, constant(300000, 1000));
    EngineState& s = rig.s();
    rig.startListed();
    rig.block();
    ASSERT_TRUE(rig.fp->resting());
    const int bn = rig.fp->bn();
    std::thread player([&rig] { rig.fp->restWhileIdle(); });
    // The engine advances 40 blocks while the player rests, then a command
    // asks for the first entry: the player wakes and takes all 40 as idle
    // blocks, and the request is left to the next block.
    for (int i = 0; i < 40; ++i) s.mp3playrequest.post();
    s.playfilenumber = 0;
    s.playmode = 10;
    wakeIdleThreads(s);
    player.join();
    EXPECT_EQ(rig.fp->bn(), (bn + 40) % kRingBlocks);
    EXPECT_EQ(s.mp3playrequest.value(), 0);
    EXPECT_EQ(s.playmode.load(), 10);
    EXPECT_EQ(rig.fp->newPlayMode(), 0);
    rig.block();
    EXPECT_EQ(rig.fp->newPlayMode(), -10);

    // Asked to end while resting: it wakes, and the block loop is over.
    rig.blocks(3);
    s.playmode = 0;
    rig.blocksRequested();  // the stop, and the blocks the pre-roll had asked for
    rig.blocks(2);          // until the engine is past the file and the ring is handed back
    ASSERT_TRUE(rig.fp->resting());
    std::thread ending([&rig] { rig.fp->restWhileIdle(); });
    s.mp3run = 2;
    s.mp3playrequest.post();
    wakeIdleThreads(s);
    ending.join();
    EXPECT_FALSE(rig.fp->inBlockLoop());
}

// After a file playback the play ring's memory goes back, once the engine has
// passed the block it was sending when the file ended; not while another file
// follows, and not when the multitrack player takes the output meanwhile.
TEST(FilePlayerRing, IsHandedBackOnceTheEngineIsPastTheLastBlockOfAFilePlayback) {
    const struct {
        const char* what;
        bool multitrack_next;
    } cases[] = {{"idle after the file", false}, {"the multitrack player plays next", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadRig rig;
        EngineState& s = rig.s();
        writeWav(rig.file("a.wav"), 48000, 16, constant(300000, 1000));
        writeWav(rig.file("b.wav"), 48000, 16, constant(300000, 2000));
        test::EngineSim engine(rig, 0);
        rig.start();
        engine.blocks(2);  // the root listed
        s.playfilenumber = 0;
        s.playmode = 10;
        engine.blocks(2);
        s.playlock = 2;  // as the engine gives the file player the output
        engine.blocks(3);
        ASSERT_GT(test::residentPages(s.playbuffer), 0u);
        // The next file: the ring stays, that file fills it.
        s.playfilenumber = 1;
        engine.blocks(4);
        ASSERT_EQ(s.playmode.load(), 1);
        EXPECT_GT(test::residentPages(s.playbuffer), 0u);
        EXPECT_FALSE(rig.fp->resting());

        s.playmode = 0;
        engine.block();  // the stop: the output is given back
        EXPECT_EQ(s.playlock.load(), 0);
        if (c.multitrack_next) s.recmode = kRecPlaying;
        engine.block();  // the teardown, and the block the engine was sending
        EXPECT_GT(test::residentPages(s.playbuffer), 0u);
        engine.block();
        if (c.multitrack_next)
            EXPECT_GT(test::residentPages(s.playbuffer), 0u);
        else
            EXPECT_EQ(test::residentPages(s.playbuffer), 0u);
        EXPECT_TRUE(rig.fp->resting());
    }
}

}  // namespace
}  // namespace quorvel
