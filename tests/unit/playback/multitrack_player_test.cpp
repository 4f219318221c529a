// The multitrack player driven block by block: the test stands in for the
// playback engine, posting one recplayrequest per block it advances.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playback/multitrack_player.h"
#include "support/fixture.h"
#include "support/output_capture.h"
#include "support/temp_dir.h"
#include "support/track_files.h"

namespace quorvel {
namespace {

using test::Service;
using test::trackSample;

constexpr std::uint32_t kHalfSamples = kHalfBlocks * kBlockFrames;  // 131,072
const std::string kA = "track_2024-01-31_120000_";
const std::string kB = "track_2024-01-31_130000_";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trackName(const std::string& prefix, int channel) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d.wav", channel + 1);
    return prefix + number;
}

class PlayerTest : public ::testing::Test {
  protected:
    PlayerTest() {
        svc.settings.track_dir = tracks.path();
        svc.state.playbuffer.allocate(kRingBytes);
        svc.state.actualRate.store(48000);
        svc.state.playrun.store(1);
        setChannels(4);
    }

    // What the player printed since the last call.
    std::string takeOutput() { return output.take(); }

    void setChannels(int channels) { svc.state.play_geometry.store(DeviceGeometry::of(channels)); }

    void startPlayer() {
        takeOutput();
        player = std::make_unique<MultitrackPlayer>(svc.ctx);
        ASSERT_TRUE(player->start());
        player->beginPass();
        takeOutput();
    }

    // Writes the track files of one recording: channels 0..channels-1, each
    // samples long, the channels in skip left out.
    void writeRecording(const std::string& prefix, int channels, std::uint32_t samples,
                        std::vector<int> skip = {}) {
        for (int c = 0; c < channels; ++c) {
            if (std::find(skip.begin(), skip.end(), c) != skip.end()) continue;
            test::writeTrackFile(tracks.file(trackName(prefix, c)), samples,
                                 [c](std::uint32_t k) { return trackSample(c, k); });
        }
    }

    int count() { return svc.state.recplayrequest.value(); }
    // The player takes one request, moving to the next pass first when the
    // transport changed, as its thread loop does.
    void step() {
        if (!player->passContinues()) {
            player->endPass();
            player->beginPass();
        }
        player->iterate();
    }
    // The engine advances one block and the player takes the request.
    void tick() {
        svc.state.recplayrequest.post();
        step();
    }
    // The player takes what is pending, as it does after a pre-roll.
    void drain() {
        while (count() > 0) step();
    }
    // Selects recording index and plays it: the request that shows the new
    // mode, then the pass that starts the playback with all requests taken.
    void play(int index) {
        svc.state.recfilenumber.store(index);
        svc.state.recmode.store(kRecPlaying);
        svc.state.playlock.store(kLockMultitrack);  // the engine's part
        tick();
        tick();
        drain();
    }
    int indexOf(const std::string& prefix) {
        char name[128];
        for (int i = 0; i < svc.state.reclistlength.load(); ++i) {
            svc.state.recfilelist.readString(i * 128, 124, name, sizeof name);
            if (prefix == name) return i;
        }
        return -1;
    }
    std::string entryName(int i) {
        char name[128];
        svc.state.recfilelist.readString(i * 128, 124, name, sizeof name);
        return name;
    }
    std::int32_t ringSample(int block, int frame, int channel) {
        std::int32_t v;
        std::memcpy(&v,
                    svc.state.playbuffer.get() +
                        (block % 128) * svc.state.play_geometry.load().block_bytes +
                        frame * svc.state.play_geometry.load().stride + channel * 4,
                    4);
        return v;
    }
    int flag(int b) { return svc.state.playbufferOK[b % 128].load(); }
    // The block that holds the first frame of the playback play() started,
    // 16 blocks ahead of the engine.
    int firstAudioBlock() { return (player->bn() + 16) % 128; }
    // Does block b carry channel c's samples from sample first on?
    bool blockCarries(int b, int c, std::uint32_t first) {
        for (int f = 0; f < kBlockFrames; f += 511)
            if (ringSample(b, f, c) !=
                static_cast<std::int32_t>(static_cast<std::uint32_t>(trackSample(c, first + f))
                                          << 8))
                return false;
        return true;
    }
    bool blockSilent(int b, int c) {
        for (int f = 0; f < kBlockFrames; f += 511)
            if (ringSample(b, f, c) != 0) return false;
        return true;
    }

    test::TempDir tracks;
    Service svc;
    test::OutputCapture output;
    std::unique_ptr<MultitrackPlayer> player;
};

TEST_F(PlayerTest, ListingGivesOneEntryPerRecordingInByteOrderAndSkipsWhatIsNoRecording) {
    // The files of three recordings and some that are none, made in a scrambled
    // order (a file system's own order then interleaves the recordings).
    const std::string kC = "track_2024-02-01_090000_";
    const std::string longest(123, 'p'), too_long(124, 'q');
    std::vector<std::string> names = {".hidden_01.wav", "01.wav", "x.wav", longest + "01.wav",
                                      too_long + "01.wav"};
    for (const auto& prefix : {kA, kB, kC})
        for (int c = 0; c < 6; ++c) names.push_back(trackName(prefix, c));
    std::mt19937 shuffle(15);
    std::shuffle(names.begin(), names.end(), shuffle);
    for (const auto& name : names) test::writeFile(tracks.file(name), "");
    // An entry that held a longer name before.
    svc.state.recfilelist.writeString(0, 124, "track_an_older_and_longer_name_");
    svc.state.recfilelist.setU32(124, 999);

    takeOutput();
    player = std::make_unique<MultitrackPlayer>(svc.ctx);
    ASSERT_TRUE(player->start());
    player->listRecordings();
    const auto lines = splitLines(takeOutput());

    const std::vector<std::string> expected = {longest, kA, kB, kC};
    ASSERT_EQ(svc.state.reclistlength.load(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entryName(i), expected[i]) << i;
    // Each entry's first file is printed, after "PlayFileRead start".
    EXPECT_EQ(lines, (std::vector<std::string>{"PlayFileRead start", longest + "01.wav",
                                               kA + "01.wav", kB + "01.wav", kC + "01.wav"}));
    // A new name in an entry ends with its terminator and has no length yet.
    EXPECT_EQ(svc.state.recfilelist.getU32(124), 0u);

    // Listed again, the entries keep their lengths.
    svc.state.recfilelist.setU32(124, 4321);
    takeOutput();
    player->listRecordings();
    takeOutput();
    EXPECT_EQ(svc.state.recfilelist.getU32(124), 4321u);
}

TEST_F(PlayerTest, ListingOfAnEmptyOrMissingDirectoryAndTheClampOfTheSelection) {
    startPlayer();
    struct Case {
        const char* what;
        int recordings;  // -1: the directory is missing
        int recfilenumber_before, reclistlength, recfilenumber;
    } cases[] = {
        {"three recordings, number 7", 3, 7, 3, 2},
        {"three recordings, number 1", 3, 1, 3, 1},
        {"empty directory", 0, 4, 1, 0},
        {"missing directory keeps the old list", -1, 5, 3, 5},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        svc.settings.track_dir = c.recordings < 0 ? dir.file("missing") : dir.path();
        for (int r = 0; r < c.recordings; ++r)
            test::writeTrackFile(dir.file(trackName("track_" + std::to_string(r) + "_", 0)), 0,
                                 [](std::uint32_t) { return 0; });
        if (c.recordings < 0) svc.state.reclistlength.store(3);
        svc.state.recfilelist.writeString(0, 124, "track_old_");
        svc.state.recfilenumber.store(c.recfilenumber_before);
        takeOutput();
        player->listRecordings();
        takeOutput();
        EXPECT_EQ(svc.state.reclistlength.load(), c.reclistlength) << c.what;
        EXPECT_EQ(svc.state.recfilenumber.load(), c.recfilenumber) << c.what;
        if (c.recordings == 0) {
            EXPECT_EQ(entryName(0), "") << c.what;
        }
        if (c.recordings < 0) {
            EXPECT_EQ(entryName(0), "track_old_") << c.what;
        }
    }
}

TEST_F(PlayerTest, ListingStopsAtTheFirst256Recordings) {
    std::vector<int> order(260);
    for (int r = 0; r < 260; ++r) order[r] = r;
    std::mt19937 shuffle(256);
    std::shuffle(order.begin(), order.end(), shuffle);
    for (int r : order)
        test::writeFile(tracks.file(trackName("track_" + std::to_string(1000 + r) + "_", 0)), "");
    takeOutput();
    player = std::make_unique<MultitrackPlayer>(svc.ctx);
    ASSERT_TRUE(player->start());
    player->listRecordings();
    takeOutput();
    EXPECT_EQ(svc.state.reclistlength.load(), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(entryName(i), "track_" + std::to_string(1000 + i) + "_") << i;
}

TEST_F(PlayerTest, StartOfAPlaybackPrintsItsLinesAndTakesTheLengthFromTheFirstFileThatOpens) {
    setChannels(32);
    writeRecording(kA, 32, 4096, {0});  // no file for the first channel
    test::writeTrackFile(tracks.file(trackName(kA, 1)), 5000, [](std::uint32_t) { return 0; });
    startPlayer();
    svc.state.recmode.store(kRecPlaying);
    tick();  // sees the new mode
    ASSERT_FALSE(player->passContinues());

    takeOutput();
    player->endPass();
    player->beginPass();
    const auto lines = splitLines(takeOutput());

    std::vector<std::string> expected;
    expected.reserve(129);
    for (int b = 0; b < 128; ++b) expected.push_back("emptybuffer " + std::to_string(b));
    expected.push_back("PlayFileRead main loop");
    expected.push_back(kA + "02.wav");  // the listing: the recording's first file
    expected.push_back("Playchannels 32");
    for (int c = 0; c < 32; ++c) {
        expected.push_back(tracks.path() + "/" + trackName(kA, c));
        if (c == 0) expected.push_back("playfile 0 open error");
        if (c == 1) expected.push_back("Length 5000");
    }
    expected.push_back("fill buffer");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(svc.state.recfilelist.getU32(124), 5000u);
    EXPECT_EQ(svc.state.playfile[0].load(), -1);
    for (int c = 1; c < 32; ++c) EXPECT_NE(svc.state.playfile[c].load(), -1) << c;
}

TEST_F(PlayerTest, PreRollSilencesSixtyFourBlocksAndLeavesTheCountAt112) {
    writeRecording(kA, 4, kHalfSamples);
    struct Case {
        int idle_blocks;  // blocks the player took before the start
        int pending;      // requests waiting when the playback starts
    } cases[] = {{0, 0}, {30, 5}, {100, 120}, {127, 128}};
    for (const auto& c : cases) {
        startPlayer();
        for (int b = 0; b < c.idle_blocks; ++b) tick();
        svc.state.recmode.store(kRecPlaying);
        tick();
        ASSERT_EQ(count(), 0);
        takeOutput();
        player->endPass();
        for (int k = 0; k < c.pending; ++k) svc.state.recplayrequest.post();
        for (auto& f : svc.state.playbufferOK) f.store(1);
        const int engine = (player->bn() + c.pending) % 128;  // the block the engine writes next
        player->beginPass();
        takeOutput();

        EXPECT_EQ(count(), 112) << c.pending;
        EXPECT_EQ(player->bn(), (engine + 16) % 128) << c.pending;
        for (int j = 0; j < 128; ++j)
            EXPECT_EQ(flag((engine + j) % 128), j < 64 ? 0 : 1) << c.pending << " block +" << j;
        svc.state.recmode.store(kRecStopped);
        player.reset();
        svc.state.recplayrequest.reset();
    }
}

TEST_F(PlayerTest, HalfFillsWidenTheTracksIntoTheRingAndTheEndOfTheRecordingStopsThePlayback) {
    writeRecording(kA, 4, kHalfSamples);  // one half, as the recorder writes them
    startPlayer();
    for (int i = 0; i < 126; ++i) tick();
    takeOutput();
    svc.state.recfilenumber.store(0);
    svc.state.recmode.store(kRecPlaying);
    svc.state.playlock.store(kLockMultitrack);
    tick();  // sees the new mode
    tick();  // starts while the engine writes block 0: the audio starts 16 blocks ahead
    while (player->bn() != 63) step();
    step();  // the fill of blocks 0 to 63, the half holding block 16
    for (int b = 0; b < 64; ++b) {
        ASSERT_EQ(flag(b), b >= 16 ? 1 : 0) << b;
        for (int c = 0; b >= 16 && c < 4; ++c)
            EXPECT_TRUE(blockCarries(b, c, (b - 16) * 2048)) << b << " " << c;
    }
    EXPECT_EQ(player->endcounter(), -1);

    // The last pending request meets the end of the recording: the fill of
    // blocks 64 to 127 reads its last 16 blocks, flags them and starts the
    // countdown, which lasts until the engine has sent them.
    while (player->bn() != 127) step();
    ASSERT_EQ(count(), 1);
    step();
    for (int b = 64; b < 128; ++b) {
        ASSERT_EQ(flag(b), b < 80 ? 1 : 0) << b;
        for (int c = 0; b < 80 && c < 4; ++c)
            EXPECT_TRUE(blockCarries(b, c, (b - 16) * 2048)) << b << " " << c;
    }
    EXPECT_EQ(player->endcounter(), 80);
    // The engine has not advanced since the start: 15 blocks below zero, shown as 0.
    EXPECT_EQ(svc.state.rectime.load(), 0u);
    EXPECT_NE(takeOutput().find("\nEOF\n"), std::string::npos);

    // Keeping up, the playback ends in the block after the engine has sent
    // block 79, the last one with audio, and the output lock is released in
    // the same block.
    for (int i = 1; i <= 79; ++i) {
        tick();
        ASSERT_EQ(svc.state.recmode.load(), kRecPlaying) << i;
        ASSERT_EQ(svc.state.playlock.load(), kLockMultitrack) << i;
    }
    EXPECT_EQ(svc.state.rectime.load(), kHalfSamples);  // the length of the recording
    tick();
    EXPECT_EQ(svc.state.recmode.load(), kRecStopped);
    EXPECT_EQ(svc.state.playlock.load(), kLockFree);
    EXPECT_EQ(player->endcounter(), -1);
}

TEST_F(PlayerTest, AShortTrackFallsSilentAtItsEndWhileTheOthersPlayOn) {
    writeRecording(kA, 4, kHalfSamples, {1});
    test::writeTrackFile(tracks.file(trackName(kA, 1)), 10 * 2048 + 100,
                         [](std::uint32_t k) { return trackSample(1, k); });
    for (int b = 0; b < 128; ++b) std::memset(svc.state.playbuffer.get() + b * 32768, 0x5A, 32768);
    startPlayer();
    takeOutput();
    play(0);  // both fills happened while the pending requests were taken
    const int p = firstAudioBlock();
    ASSERT_EQ(p, 18);
    const auto out = takeOutput();
    EXPECT_NE(out.find("EOF"), std::string::npos);
    EXPECT_EQ(out.find("EOF"), out.rfind("EOF"));  // once: at the end of the longest track
    EXPECT_GE(player->endcounter(), 0);
    for (int b = p; b < p + 64; ++b) {
        const std::uint32_t k = (b - p) * 2048;
        ASSERT_EQ(flag(b), 1) << b;
        for (int c : {0, 2, 3}) EXPECT_TRUE(blockCarries(b, c, k)) << b << " " << c;
        if (b < p + 10) {
            EXPECT_TRUE(blockCarries(b, 1, k)) << b;
        } else if (b > p + 10) {
            EXPECT_TRUE(blockSilent(b, 1)) << b;
        }
    }
    // The short track's last block holds its last 100 samples, then silence.
    for (int f : {0, 99, 100, 2047})
        EXPECT_EQ(ringSample(p + 10, f, 1),
                  f < 100 ? static_cast<std::int32_t>(
                                static_cast<std::uint32_t>(trackSample(1, 10 * 2048 + f)) << 8)
                          : 0)
            << f;
    EXPECT_EQ(flag(p + 64), 0);
}

// A recording whose files hold sample data only from file sample 'from' on
// (a sparse file), samples long from there.
void writeSparseRecording(const test::TempDir& dir, const std::string& prefix, int channels,
                          std::uint32_t from, std::uint32_t samples) {
    for (int c = 0; c < channels; ++c) {
        const std::string path = dir.file(trackName(prefix, c));
        test::writeTrackFile(path, 0, [](std::uint32_t) { return 0; });
        const int fd = ::open(path.c_str(), O_WRONLY);
        std::vector<std::uint8_t> data(samples * 3);
        for (std::uint32_t k = 0; k < samples; ++k) {
            const auto v = static_cast<std::uint32_t>(trackSample(c, k));
            for (int i = 0; i < 3; ++i) data[3 * k + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 44 + static_cast<off_t>(from) * 3),
                  static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
}

// Open descriptors of this process on files whose names begin with prefix.
int openTracks(const std::string& prefix) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (const dirent* e = ::readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        const std::string t = target;
        const auto slash = t.rfind('/');
        if (slash != std::string::npos && t.compare(slash + 1, prefix.size(), prefix) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

TEST_F(PlayerTest, ASeekPlaysEveryTrackFromTheTargetOrEndsThePlaybackWhenItLiesBeyondTheEnd) {
    struct Case {
        const char* what;
        std::uint32_t seconds, rate;
        bool sparse;  // files with the seek target's half in place
    } cases[] = {
        {"60 s at 48 kHz", 60, 48000, true},
        {"beyond the end", 100, 48000, false},
        {"a target whose 32-bit sample number wraps into the file", 89479, 48000, false},
        {"a file offset beyond any file offset", 4000000000u, 4000000000u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        svc.settings.track_dir = dir.path();
        if (c.sparse) {
            writeSparseRecording(dir, kA, 4, 2880000, kHalfSamples);
        } else {
            // Four halves: the playback before the seek does not meet the end.
            for (int ch = 0; ch < 4; ++ch)
                test::writeTrackFile(dir.file(trackName(kA, ch)), 4 * kHalfSamples,
                                     [ch](std::uint32_t k) { return trackSample(ch, k); });
        }
        svc.state.recplayrequest.reset();
        for (auto& f : svc.state.playbufferOK) f.store(0);
        svc.state.actualRate.store(c.rate);
        startPlayer();
        takeOutput();
        play(0);  // the engine writes block 2 next; the audio starts at block 18
        ASSERT_EQ(player->bn(), 2);
        for (int b = 0; b < 128; ++b) ASSERT_EQ(flag(b), b >= 18 ? 1 : 0) << b;

        svc.state.rec_seek.store(c.seconds);
        svc.state.rec_seek_changed.store(1);
        tick();  // the engine advanced to block 3
        EXPECT_EQ(svc.state.rec_seek_changed.load(), 2);
        EXPECT_EQ(player->fileLength(), c.seconds * c.rate + 2048);  // with the seek's own block
        EXPECT_EQ(player->bn(), 3 + 16 + 1);
        EXPECT_EQ(count(), 111);
        // 16 blocks ahead, less the seek's own block; never below 0 nor past the
        // recording's end.
        const std::int64_t position =
            std::int64_t{static_cast<std::uint32_t>(c.seconds * c.rate)} - 16 * 2048;
        const std::int64_t end = c.sparse ? 2880000 + kHalfSamples : 4 * kHalfSamples;
        EXPECT_EQ(svc.state.rectime.load(), std::clamp<std::int64_t>(position, 0, end));
        for (int b = 3; b < 3 + 64; ++b) EXPECT_EQ(flag(b % 128), 0) << b;

        // The first fill after the seek writes the target frame into block 19,
        // which the engine reaches 16 blocks after the seek, and leaves the
        // blocks before it (block 3 the engine is sending among them) alone.
        const std::vector<std::uint8_t> before(svc.state.playbuffer.get(),
                                               svc.state.playbuffer.get() + 19 * 32768);
        while (player->bn() != 63) step();
        step();  // blocks 0 to 63
        EXPECT_EQ(svc.state.rec_seek_changed.load(), 0);
        const std::string out = takeOutput();
        EXPECT_EQ(std::memcmp(before.data(), svc.state.playbuffer.get(), before.size()), 0);
        if (c.sparse) {
            EXPECT_EQ(out.find("EOF"), std::string::npos);
            for (int b = 0; b < 64; ++b) {
                EXPECT_EQ(flag(b), b >= 19 ? 1 : 0) << b;
                for (int ch = 0; b >= 19 && ch < 4; ++ch)
                    EXPECT_TRUE(blockCarries(b, ch, (b - 19) * 2048)) << b << " " << ch;
            }
        } else {
            EXPECT_NE(out.find("EOF"), std::string::npos);
            for (int b = 0; b < 64; ++b) EXPECT_EQ(flag(b), 0) << b;
            int blocks = 0;
            while (svc.state.recmode.load() == kRecPlaying && blocks < 300) {
                tick();
                ++blocks;
            }
            EXPECT_EQ(svc.state.recmode.load(), kRecStopped);
            EXPECT_LT(blocks, 200);
        }
        svc.state.recmode.store(kRecStopped);
        tick();
        player.reset();
    }
}

TEST_F(PlayerTest, IdleItSleepsAFewBlocksThenTakesEveryWaitingRequestAndAPlaybackStartsAtOnce) {
    writeRecording(kA, 4, kHalfSamples);
    startPlayer();
    for (int k = 0; k < 5; ++k) svc.state.recplayrequest.post();
    svc.world.clear();
    player->idleStep();
    EXPECT_EQ(svc.world.sleeps(), std::vector<unsigned>{170666});  // 4 blocks at 48 kHz
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(player->bn(), 5);

    // A playback asked for meanwhile ends the idle pass at the first request;
    // the others are left for the playback's pre-roll.
    for (int k = 0; k < 5; ++k) svc.state.recplayrequest.post();
    svc.state.recmode.store(kRecPlaying);
    player->idleStep();
    EXPECT_FALSE(player->passContinues());
    EXPECT_EQ(count(), 4);
    takeOutput();
    player->endPass();
    player->beginPass();
    EXPECT_NE(takeOutput().find("fill buffer"), std::string::npos);
    EXPECT_EQ(count(), 112);
    EXPECT_EQ(player->bn(), (6 + 4 + 16) % 128);  // 16 ahead of the engine
}

TEST_F(PlayerTest, ASeekWhileNothingPlaysLeavesTheRingAndTheRequestsAlone) {
    startPlayer();
    for (auto& f : svc.state.playbufferOK) f.store(1);  // the file player's blocks
    svc.state.rec_seek.store(3);
    svc.state.rec_seek_changed.store(kSeekRequested);
    tick();
    EXPECT_EQ(count(), 0);
    for (int b = 0; b < 128; ++b) EXPECT_EQ(flag(b), 1) << b;
    // Taken, and dropped at the next pass as every seek before a pass is.
    EXPECT_EQ(svc.state.rec_seek_changed.load(), kSeekRunning);
    svc.state.recmode.store(kRecRecording);
    tick();
    tick();
    EXPECT_EQ(svc.state.rec_seek_changed.load(), kSeekNone);
    svc.state.recmode.store(kRecStopped);
}

TEST_F(PlayerTest, ChoosingAnotherRecordingWhilePlayingEndsThePassAndStartsIt) {
    writeRecording(kA, 4, kHalfSamples);
    writeRecording(kB, 4, kHalfSamples);
    startPlayer();
    const int a = indexOf(kA), b = indexOf(kB);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    play(a);
    ASSERT_EQ(openTracks(kA), 4);

    svc.state.recfilenumber.store(b);  // rec_skipnext or rec_skipprev
    tick();
    EXPECT_FALSE(player->passContinues());
    takeOutput();
    tick();
    const auto lines = splitLines(takeOutput());
    ASSERT_GE(lines.size(), 128u + 4);
    for (int k = 0; k < 128; ++k) EXPECT_EQ(lines[k], "emptybuffer " + std::to_string(k));
    EXPECT_EQ(lines[128], "PlayFileRead main loop");
    EXPECT_NE(std::find(lines.begin(), lines.end(), tracks.path() + "/" + trackName(kB, 0)),
              lines.end());
    EXPECT_EQ(lines.back(), "fill buffer");
    EXPECT_EQ(openTracks(kA), 0);
    EXPECT_EQ(openTracks(kB), 4);
    EXPECT_EQ(count(), 111);  // a fresh pre-roll
}

TEST_F(PlayerTest, RecordWhilePlayingStopsThePlaybackAndReleasesTheLockWithoutClearingFlags) {
    writeRecording(kA, 4, 2 * kHalfSamples);
    startPlayer();
    play(0);
    std::vector<int> flags;
    flags.reserve(128);
    for (int b = 0; b < 128; ++b) flags.push_back(flag(b));
    ASSERT_EQ(flags[firstAudioBlock()], 1);
    svc.state.recmode.store(kRecRecording);
    tick();
    EXPECT_EQ(player->newrecmode(), -2);
    EXPECT_EQ(svc.state.playlock.load(), kLockFree);
    takeOutput();
    tick();
    const std::string out = takeOutput();
    EXPECT_EQ(out.find("emptybuffer"), std::string::npos);
    EXPECT_EQ(out.find("Playchannels"), std::string::npos);
    EXPECT_EQ(out.rfind("PlayFileRead main loop\n", 0), 0u);
    EXPECT_EQ(openTracks(kA), 0);
    for (int b = 0; b < 128; ++b) EXPECT_EQ(flag(b), flags[b]) << b;
}

// The engine ends its players only when it ends itself; a player started anew
// with recmode still 1 plays the recording from its start.
TEST_F(PlayerTest, TheEngineEndsThePlayerAndANewOneStartsTheRecordingAgain) {
    writeRecording(kA, 4, 4 * kHalfSamples);
    svc.state.recmode.store(kRecPlaying);
    for (int round = 0; round < 2; ++round) {
        takeOutput();
        svc.state.recplayrequest.reset();
        svc.state.playrun.store(1);
        std::thread thread([this] { PlayFileRead(svc.ctx); });
        svc.state.recplayrequest.post();  // the first block: the thread sees recmode 1
        for (int i = 0; i < 2000 && (openTracks(kA) < 4 || count() > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(openTracks(kA), 4);
        // The engine's end.
        svc.state.playrun.store(2);
        svc.state.recplayrequest.post();
        thread.join();
        const auto lines = splitLines(takeOutput());
        EXPECT_EQ(svc.state.playrun.load(), 0);
        EXPECT_EQ(openTracks(kA), 0);
        for (auto& f : svc.state.playbufferOK) EXPECT_EQ(f.load(), 0);
        ASSERT_GE(lines.size(), 130u);
        EXPECT_EQ(lines.front(), "PlayFileRead start");
        EXPECT_EQ(lines.back(), "playrun: 2 ");
        EXPECT_EQ(lines[lines.size() - 2], "emptybuffer 127");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "fill buffer"), lines.end()) << round;
    }
}

TEST_F(PlayerTest, ACountdownLeftByAnEndedPassNeverReachesTheNextOne) {
    writeRecording(kA, 4, kHalfSamples);
    struct Case {
        const char* what;
        int next_mode;
    } cases[] = {{"a recording started meanwhile goes on", kRecRecording},
                 {"a new playback is heard", kRecPlaying}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc.state.recplayrequest.reset();
        startPlayer();
        takeOutput();
        play(0);
        ASSERT_GT(player->endcounter(), 10);  // the end was met, the countdown runs
        svc.state.recmode.store(kRecStopped);
        tick();
        tick();
        EXPECT_EQ(player->endcounter(), -1);
        for (auto& f : svc.state.playbufferOK) f.store(0);
        if (c.next_mode == kRecRecording) {
            svc.state.recmode.store(kRecRecording);
            for (int i = 0; i < 100; ++i) tick();
            EXPECT_EQ(svc.state.recmode.load(), kRecRecording);
        } else {
            play(0);
            EXPECT_EQ(flag(firstAudioBlock()), 1);
            EXPECT_TRUE(blockCarries(firstAudioBlock(), 0, 0));
        }
        takeOutput();
        svc.state.recmode.store(kRecStopped);
        tick();
        player.reset();
    }
}

TEST_F(PlayerTest, TheEndOfARecordingLeavesARecordingAskedForInTheSameBlock) {
    writeRecording(kA, 4, kHalfSamples);
    startPlayer();
    takeOutput();
    play(0);
    while (player->endcounter() != 1) tick();
    svc.state.recmode.store(kRecRecording);  // rec_record just before the countdown fires
    tick();
    takeOutput();
    EXPECT_EQ(player->endcounter(), -1);
    EXPECT_EQ(svc.state.recmode.load(), kRecRecording);
    EXPECT_EQ(svc.state.playlock.load(), kLockFree);
}

TEST_F(PlayerTest, APlaybackWithoutAValidEntryOpensNothingAndRunsSilent) {
    struct Case {
        const char* what;
        bool missing_dir;
        int recfilenumber;
    } cases[] = {{"the directory was never listed", true, 0},
                 {"no recording selected (-1)", false, -1},
                 {"a number past any list", true, std::numeric_limits<int>::max()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        svc.settings.track_dir = c.missing_dir ? dir.file("missing") : dir.path();
        if (!c.missing_dir) writeSparseRecording(dir, kA, 4, 0, kHalfSamples);
        svc.state.reclistlength.store(0);
        svc.state.recplayrequest.reset();
        for (auto& f : svc.state.playbufferOK) f.store(0);
        startPlayer();
        takeOutput();
        svc.state.recfilenumber.store(c.recfilenumber);
        svc.state.recmode.store(kRecPlaying);
        for (int i = 0; i < 300; ++i) tick();
        const std::string out = takeOutput();
        EXPECT_EQ(out.find(".wav"), std::string::npos);
        EXPECT_EQ(out.find("EOF"), std::string::npos);
        EXPECT_EQ(openTracks(kA), 0);
        for (auto& f : svc.state.playbufferOK) EXPECT_EQ(f.load(), 0);
        EXPECT_EQ(svc.state.recmode.load(), kRecPlaying);
        svc.state.recmode.store(kRecStopped);
        tick();
        player.reset();
    }
}

TEST_F(PlayerTest, ARecordingGoneFromTheListOpensNothingAndTheNextPassPlaysTheClampedOne) {
    writeRecording(kA, 4, kHalfSamples);
    writeRecording(kB, 4, kHalfSamples);
    startPlayer();
    const int b = indexOf(kB);
    ASSERT_GE(b, 0);
    const int a = 1 - b;
    svc.state.recfilenumber.store(1);
    // The selected recording is deleted before the playback starts.
    const std::string gone = a == 1 ? kA : kB;
    const std::string kept = a == 1 ? kB : kA;
    for (int c = 0; c < 4; ++c) ::unlink(tracks.file(trackName(gone, c)).c_str());
    takeOutput();
    svc.state.recmode.store(kRecPlaying);
    tick();
    tick();  // the start of recording number 2 of a list of 1
    EXPECT_EQ(svc.state.recfilenumber.load(), 0);
    EXPECT_EQ(openTracks(kept), 0);
    tick();
    tick();  // the next pass plays number 1
    const std::string out = takeOutput();
    EXPECT_EQ(openTracks(kept), 4);
    EXPECT_EQ(out.find(gone + "01.wav"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
