// The recording path as the service runs it, step by step: the capture engine
// on the scripted device packing each block into the take queue, and the track
// recorder writing what it is handed, with the disk keeping up, stalling,
// refusing writes or coming back.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/capture_engine.h"
#include "record/track_recorder.h"
#include "record_support.h"
#include "support/fake_pcm.h"
#include "support/fixture.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test::le16;
using test::le24;
using test::le32;
using test::printedLines;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kRate = 48000;
const std::string kPrefix = "track_2024-01-31_123456_";
const std::string kNextPrefix = "track_2024-01-31_123457_";

std::string trackName(const std::string& prefix, int c) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02d.wav", c + 1);
    return prefix + suffix;
}

void expectHeader(const std::string& file, std::uint32_t frames) {
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(file, 4), 36 + 3 * frames);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le16(file, 20), 1);
    EXPECT_EQ(le16(file, 22), 1);
    EXPECT_EQ(le32(file, 24), kRate);
    EXPECT_EQ(le32(file, 28), 3 * kRate);
    EXPECT_EQ(le16(file, 32), 3);
    EXPECT_EQ(le16(file, 34), 24);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(le32(file, 40), 3 * frames);
}

// What a track must hold, block after block: the pattern's block n (the n-th
// read of the device), or silence (-1).
using Blocks = std::vector<long>;
Blocks run(long first, long count) {
    Blocks b;
    for (long i = 0; i < count; ++i) b.push_back(first + i);
    return b;
}
Blocks silent(long count) {
    return Blocks(static_cast<std::size_t>(count), -1);
}
Blocks operator+(Blocks a, const Blocks& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void expectTrack(const std::string& path, int c, const Blocks& blocks) {
    SCOPED_TRACE(path);
    const std::string file = test::readFile(path);
    const std::uint32_t frames = static_cast<std::uint32_t>(blocks.size()) * 2048;
    ASSERT_EQ(file.size(), 44 + 3ull * frames);
    expectHeader(file, frames);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (std::uint32_t i = 0; i < 2048; i += 7) {
            const std::size_t at = 44 + 3 * (b * 2048 + i);
            const std::uint32_t want =
                blocks[b] < 0 ? 0 : test::patternTrackValue(blocks[b] * 2048 + i, c);
            ASSERT_EQ(le24(file, at), want) << "block " << b << " frame " << i;
        }
}

// Runs f with standard output going to a pipe, which no file size limit
// touches; returns the printed lines.
template <class F>
Lines printedThroughAPipe(F&& f) {
    int p[2];
    if (::pipe(p) != 0) return {"no pipe"};
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    f();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(p[0]);
    Lines lines;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    return lines;
}

class RecordingPath : public ::testing::Test {
  protected:
    RecordingPath() {
        svc.settings.track_dir = dir.path();
        script->grant_rate = kRate;
        // Every read delivers the pattern of its own read number.
        script->capture = [](std::int32_t* buf, unsigned long frames, int channels, long read) {
            test::fillPatternBlock(reinterpret_cast<std::uint8_t*>(buf), read, channels, frames);
        };
        svc.world.seams.make_pcm = test::fakePcmFactory(script);
    }
    // The engines, once the test has chosen its settings; the device open.
    void SetUp() override { build(); }
    void build() {
        engine = std::make_unique<CaptureEngine>(svc.ctx);
        recorder = std::make_unique<TrackRecorder>(svc.ctx);
        printedLines([&] {
            ASSERT_TRUE(engine->start());
            engine->step();
        });
    }

    // n blocks read; after each the recorder writes what it was handed, unless
    // the disk stalls. The lines printed meanwhile.
    Lines blocks(int n, bool disk = true) {
        return printedLines([&] {
            for (int i = 0; i < n; ++i) {
                engine->step();
                if (disk) recorder->drain();
            }
        });
    }
    Lines write() {
        return printedLines([&] { recorder->drain(); });
    }
    Lines record() {
        s.recmode.store(kRecRecording);
        return blocks(1);
    }
    Lines stop() {
        s.recmode.store(kRecStopped);
        return blocks(1);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string track(const std::string& prefix, int c) const {
        return dir.file(trackName(prefix, c));
    }

    test::TempDir dir;
    test::Service svc;
    EngineState& s = svc.state;
    std::shared_ptr<test::FakePcmScript> script = std::make_shared<test::FakePcmScript>();
    std::unique_ptr<CaptureEngine> engine;
    std::unique_ptr<TrackRecorder> recorder;
};

// A take starts with the block read once recmode became "record", wherever
// that block lies in a half, and ends with the last block read before the stop.
struct Press {
    int idle;    // blocks read before the press
    int length;  // blocks of the take
};

class TakeBounds : public RecordingPath, public ::testing::WithParamInterface<Press> {};

TEST_P(TakeBounds, ATakeHoldsExactlyTheBlocksFromThePressToTheStop) {
    const Press p = GetParam();
    setArmedMask(s, 1u << 1 | 1u << 3);
    blocks(p.idle);
    EXPECT_EQ(s.reclock.load(), 0);
    EXPECT_EQ(record(), Lines{"open record files " + kPrefix + "cc.wav"});
    EXPECT_EQ(s.reclock.load(), 1);
    EXPECT_EQ(s.rectime.load(), 2048u);
    EXPECT_EQ(blocks(p.length - 1), Lines{});
    EXPECT_EQ(s.rectime.load(), 2048u * static_cast<std::uint32_t>(p.length));
    EXPECT_EQ(stop(), Lines{"Close Rec File write"});
    EXPECT_EQ(s.reclock.load(), 0);
    EXPECT_EQ(s.rectime.load(), 0u);
    EXPECT_EQ(files(), (std::vector<std::string>{trackName(kPrefix, 1), trackName(kPrefix, 3)}));
    for (int c : {1, 3}) expectTrack(track(kPrefix, c), c, run(p.idle, p.length));
    EXPECT_EQ(s.samples_lost.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Presses, TakeBounds,
                         ::testing::Values(Press{0, 1}, Press{20, 63}, Press{63, 64}, Press{64, 65},
                                           Press{5, 100}, Press{127, 200}));

TEST_F(RecordingPath, EveryPieceIsInTheFilesWithATrueHeaderBeforeTheNextComes) {
    setArmedMask(s, 1u);
    record();
    blocks(30);
    // 31 blocks: no piece complete, the file is a valid empty WAV file.
    expectTrack(track(kPrefix, 0), 0, {});
    blocks(1);
    expectTrack(track(kPrefix, 0), 0, run(0, 32));
    blocks(32);
    expectTrack(track(kPrefix, 0), 0, run(0, 64));
    blocks(5);
    stop();
    expectTrack(track(kPrefix, 0), 0, run(0, 69));
}

TEST_F(RecordingPath, AStallTheQueueCoversLosesNothingAndItsMemoryGoesBack) {
    svc.settings.record_queue_blocks = 64;
    svc.settings.record_hot_blocks = 8;
    build();
    setArmedMask(s, 0xFFFFFFFFu);
    record();
    // The disk takes nothing for 60 blocks; the queue holds them all.
    EXPECT_EQ(blocks(60, false), Lines{});
    EXPECT_GE(s.recqueue.residentBytes(), 60u * kPackedSlotBytes);
    EXPECT_EQ(write(), Lines{});
    blocks(10);
    // Caught up: the slots beyond the hot ones have handed their pages back.
    EXPECT_LE(s.recqueue.residentBytes(), 8u * kPackedSlotBytes);
    stop();
    for (int c : {0, 17, 31}) expectTrack(track(kPrefix, c), c, run(0, 71));
    EXPECT_EQ(s.samples_lost.load(), 0);
    EXPECT_EQ(s.rec_lost_ms.load(), 0u);
}

TEST_F(RecordingPath, BeyondTheQueueTheTakeKeepsItsLengthWithSilenceWhereBlocksWereLost) {
    svc.settings.record_queue_blocks = 8;
    svc.settings.record_hot_blocks = 4;
    svc.settings.record_piece_blocks = 4;
    build();
    setArmedMask(s, 1u << 2);
    record();  // block 0
    // The disk stalls: 7 more blocks fit, the 12 after them find no room.
    EXPECT_EQ(blocks(19, false), Lines{"Sample buffer Lost!!! 2048 "});
    EXPECT_EQ(s.samples_lost.load(), 12);
    EXPECT_EQ(s.rectime.load(), 20u * 2048);
    write();
    EXPECT_EQ(blocks(5), Lines{"Rec loss: 512 ms of silence at 341 ms of the take"});
    EXPECT_EQ(s.rec_lost_ms.load(), 512u);
    EXPECT_EQ(stop(), Lines{"Close Rec File write"});
    expectTrack(track(kPrefix, 2), 2, run(0, 8) + silent(12) + run(20, 5));

    // The loss events stop at 100, and count again after a reset.
    record();
    blocks(150, false);
    EXPECT_EQ(s.samples_lost.load(), 100);
    s.samples_lost.store(0);
    blocks(1, false);
    EXPECT_EQ(s.samples_lost.load(), 1);
}

TEST_F(RecordingPath, TheTimeTheDeviceWasAwayIsSilenceInTheTake) {
    setArmedMask(s, 1u);
    record();
    blocks(9);  // blocks 0 to 9
    // The interface goes away for 3 s: the read fails (a silent block), and
    // the device is opened again after the pause.
    script->transfer_results = {-19};
    blocks(1);
    svc.world.advanceClock(3000);
    blocks(1);  // the open
    // 3 s are 70 blocks at 48 kHz: the failed one and 69 more of silence.
    EXPECT_EQ(blocks(3), Lines{});
    EXPECT_EQ(stop(), (Lines{"Rec loss: 2986 ms of silence at 426 ms of the take",
                             "Close Rec File write"}));
    expectTrack(track(kPrefix, 0), 0, run(0, 10) + silent(70) + run(11, 3));
    EXPECT_EQ(s.rec_lost_ms.load(), 2986u);
}

TEST_F(RecordingPath, AFullDiskStopsEveryFileAtTheSameFrameAndTheyGoOnWhenRoomReturns) {
    setArmedMask(s, 1u << 0 | 1u << 1);
    record();
    blocks(31);  // one piece written
    // The second input's file now lies on a full disk.
    const int file = s.recordfile[1].load();
    const int saved = ::dup(file);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, file), 0);
    ::close(full);
    s.leftspace.store(500);
    EXPECT_EQ(blocks(64), Lines{"recordfile 1 write error: " + track(kPrefix, 1) +
                                ": No space left on device"});
    EXPECT_EQ(s.leftspace.load(), 0);
    EXPECT_EQ(s.samples_lost.load(), 64);
    EXPECT_EQ(s.rectime.load(), 96u * 2048);
    // Both files end where the first piece ended.
    expectTrack(track(kPrefix, 0), 0, run(0, 32));
    // Room again.
    ASSERT_GE(::dup2(saved, file), 0);
    ::close(saved);
    EXPECT_EQ(blocks(32), (Lines{"recordfiles written again from 4096 ms of the take",
                                 "Rec loss: 2730 ms of silence at 1365 ms of the take"}));
    stop();
    for (int c : {0, 1}) expectTrack(track(kPrefix, c), c, run(0, 32) + silent(64) + run(96, 32));
}

TEST_F(RecordingPath, NoRoomForTheHeaderGivesNoFileAndTheTakeRunsOn) {
    setArmedMask(s, 1u << 0 | 1u << 3);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    limit.rlim_cur = 0;
    s.recmode.store(kRecRecording);
    const Lines lines = printedThroughAPipe([&] {
        ::setrlimit(RLIMIT_FSIZE, &limit);
        engine->step();
        recorder->drain();
        ::setrlimit(RLIMIT_FSIZE, &old);
    });
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(lines, (Lines{"open record files " + kPrefix + "cc.wav", "recordfile 0 open error",
                            "recordfile 3 open error"}));
    EXPECT_EQ(s.reclock.load(), 1);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(blocks(40), Lines{});
    EXPECT_EQ(s.rectime.load(), 41u * 2048);
    EXPECT_EQ(stop(), Lines{"Close Rec File write"});
    EXPECT_TRUE(files().empty());
}

TEST_F(RecordingPath, NothingArmedStartsNoTake) {
    setArmedMask(s, 1u << 20);
    script->grant_channels = 16;
    build();  // input 21 is not on this interface
    EXPECT_EQ(record(), Lines{});
    EXPECT_EQ(s.recmode.load(), kRecStopped);
    EXPECT_EQ(s.reclock.load(), 0);
    EXPECT_TRUE(files().empty());
}

TEST_F(RecordingPath, SplitsAtTheHalfBeyondTheLimitIntoNewFilesWithoutAGap) {
    svc.settings.split_frames = 2 * 131072;
    build();
    setArmedMask(s, 1u);
    record();
    // The files reach the third half's end (192 blocks, 8.19 s): new files,
    // named 8 s after the start, take the next block on.
    EXPECT_EQ(blocks(190), Lines{});
    EXPECT_EQ(blocks(1),
              (Lines{"Close Rec File write", "open record files track_2024-01-31_123504_cc.wav"}));
    blocks(9);
    stop();
    expectTrack(track(kPrefix, 0), 0, run(0, 192));
    expectTrack(track("track_2024-01-31_123504_", 0), 0, run(192, 9));
}

TEST(TrackSplit, TheDefaultLimitSplitsAfter5065Halves) {
    const std::uint32_t limit = Settings{}.split_frames;
    EXPECT_EQ(limit, 663748608u);
    const std::uint32_t halves = limit / 131072 + 1;  // the first half count beyond it
    EXPECT_EQ(halves, 5065u);
    std::uint8_t header[44];
    buildTrackHeader(header, 48000, halves * 131072);
    const std::string h(reinterpret_cast<const char*>(header), 44);
    EXPECT_EQ(le32(h, 4), 1991639076u);
    EXPECT_EQ(le32(h, 40), 1991639040u);
}

TEST_F(RecordingPath, ATakeInTheSameSecondTakesTheNextSecondsName) {
    setArmedMask(s, 1u);
    record();
    blocks(9);
    stop();
    const std::string first = test::readFile(track(kPrefix, 0));
    EXPECT_EQ(record(), Lines{"open record files " + kNextPrefix + "cc.wav"});
    blocks(4);
    stop();
    EXPECT_EQ(test::readFile(track(kPrefix, 0)), first);
    expectTrack(track(kNextPrefix, 0), 0, run(11, 5));
}

// The interface comes back narrower during a take: the files end with the
// blocks before, the armed inputs it has go on in new files, and all of them
// again once it is whole.
TEST_F(RecordingPath, AChannelCountChangeEndsTheFilesAndTheTakeGoesOnInNewOnes) {
    setArmedMask(s, 1u << 0 | 1u << 20);
    record();
    blocks(4);  // blocks 0 to 4
    script->transfer_results = {-19};
    script->grant_channels = 16;
    blocks(2);  // block 5 fails, the open grants 16
    blocks(3);  // blocks 6 to 8
    script->transfer_results = {-19};
    script->grant_channels = 32;
    blocks(2);  // block 9 fails, the open grants 32
    blocks(2);  // blocks 10, 11
    stop();
    const std::string second = "track_2024-01-31_123457_";
    const std::string third = "track_2024-01-31_123458_";
    EXPECT_EQ(files(), (std::vector<std::string>{trackName(kPrefix, 0), trackName(kPrefix, 20),
                                                 trackName(second, 0), trackName(third, 0),
                                                 trackName(third, 20)}));
    for (int c : {0, 20}) expectTrack(track(kPrefix, c), c, run(0, 5) + silent(1));
    expectTrack(track(second, 0), 0, run(6, 3) + silent(1));
    for (int c : {0, 20}) expectTrack(track(third, c), c, run(10, 2));
}

// reclock holds from the press until the recorder has closed the take's files,
// and a take started meanwhile keeps it.
TEST_F(RecordingPath, TheLockHoldsFromThePressUntilTheFilesAreClosed) {
    setArmedMask(s, 1u);
    s.recmode.store(kRecRecording);
    blocks(1, false);
    EXPECT_EQ(s.reclock.load(), 1);  // before the recorder has opened anything
    blocks(3, false);
    s.recmode.store(kRecStopped);
    blocks(1, false);
    EXPECT_EQ(s.reclock.load(), 1);
    s.recmode.store(kRecRecording);
    blocks(2, false);
    write();  // the first take closes while the second runs
    EXPECT_EQ(s.reclock.load(), 1);
    stop();
    EXPECT_EQ(s.reclock.load(), 0);
    expectTrack(track(kPrefix, 0), 0, run(0, 4));
    expectTrack(track(kNextPrefix, 0), 0, run(5, 2));
}

}  // namespace
}  // namespace quorvel
