#include "record/track_recorder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_support.h"
#include "support/fixture.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test::le16;
using test::le24;
using test::le32;
using test::printedLines;
using Lines = std::vector<std::string>;

const std::string kPrefix = "track_2024-01-31_123456_";
const std::string kNextPrefix = "track_2024-01-31_123457_";

// The file name of input c (counted from 0) of the recording prefix.
std::string trackName(const std::string& prefix, int c) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02d.wav", c + 1);
    return prefix + suffix;
}

// Checks every header field of a mono 24-bit track file at rate with frames frames.
void expectHeader(const std::string& file, std::uint32_t rate, std::uint32_t frames) {
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(file, 4), 36 + 3 * frames);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le16(file, 20), 1);
    EXPECT_EQ(le16(file, 22), 1);
    EXPECT_EQ(le32(file, 24), rate);
    EXPECT_EQ(le32(file, 28), 3 * rate);
    EXPECT_EQ(le16(file, 32), 3);
    EXPECT_EQ(le16(file, 34), 24);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(le32(file, 40), 3 * frames);
}

// The whole file: header, size, and channel c of the pattern from block first on.
void expectTrack(const std::string& path, int c, long first_block, std::uint32_t frames) {
    SCOPED_TRACE(path);
    const std::string file = test::readFile(path);
    ASSERT_EQ(file.size(), 44 + 3ull * frames);
    expectHeader(file, 48000, frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        ASSERT_EQ(le24(file, 44 + 3ull * i), test::patternTrackValue(first_block * 2048 + i, c))
            << "frame " << i;
}

class TrackRecorderTest : public ::testing::Test {
  protected:
    TrackRecorderTest() {
        svc.settings.track_dir = dir.path();
        test::allocateRing(s);
        s.actualRate.store(48000);
        recorder = std::make_unique<TrackRecorder>(svc.ctx);
        EXPECT_EQ(printedLines([&] { EXPECT_TRUE(recorder->start()); }), Lines{});
    }

    // What the capture engine does: the next block of the pattern into its slot, handed over.
    // The layout is that of the open in force, rec_geometry.
    void produce() {
        const int slot = static_cast<int>(produced_ % 128);
        const DeviceGeometry g = s.rec_geometry.load();
        test::fillPatternBlock(s.buffer.get() + captureSlotOffset(slot), produced_, g.channels);
        s.slot_geometry[slot].store(g);
        ++produced_;
        s.recready.post();
    }
    // n blocks handed over and taken one at a time; the lines printed meanwhile.
    Lines feed(int n) {
        return printedLines([&] {
            for (int i = 0; i < n; ++i) {
                produce();
                recorder->step();
            }
        });
    }
    Lines take() {
        return printedLines([&] { recorder->step(); });
    }
    // The names in the track directory (or in path), sorted.
    std::vector<std::string> files() const { return files(dir.path()); }
    static std::vector<std::string> files(const std::string& path) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string recfilename() const {
        char name[128];
        s.recfilename.readString(0, 128, name, sizeof name);
        return name;
    }

    test::TempDir dir;
    test::Service svc;
    EngineState& s = svc.state;
    std::unique_ptr<TrackRecorder> recorder;
    long produced_ = 0;
};

TEST_F(TrackRecorderTest, OneHalfOfTwoArmedChannelsBitForBit) {
    setArmedMask(s, 1u << 1 | 1u << 3);
    s.recmode.store(kRecRecording);
    EXPECT_EQ(feed(1),
              (Lines{"Close Rec File write", "open record files track_2024-01-31_123456_cc.wav"}));
    EXPECT_EQ(s.reclock.load(), 1);
    EXPECT_EQ(recfilename(), kPrefix);
    EXPECT_EQ(files(), (std::vector<std::string>{kPrefix + "02.wav", kPrefix + "04.wav"}));
    // Valid from the first moment, and after every half: a kill loses at most
    // the half being written.
    expectTrack(dir.file(kPrefix + "02.wav"), 1, 0, 0);
    EXPECT_EQ(feed(63), Lines{});
    EXPECT_EQ(s.rectime.load(), 131072u);
    expectTrack(dir.file(kPrefix + "04.wav"), 3, 0, 131072);

    // The stop noticed on the last block of the second half: two halves exactly.
    EXPECT_EQ(feed(63), Lines{});
    s.recmode.store(kRecStopped);
    EXPECT_EQ(feed(1), Lines{"Close Rec File write"});
    EXPECT_EQ(s.reclock.load(), 0);
    EXPECT_EQ(s.rectime.load(), 0u);
    expectTrack(dir.file(kPrefix + "02.wav"), 1, 0, 2 * 131072);
    expectTrack(dir.file(kPrefix + "04.wav"), 3, 0, 2 * 131072);
    EXPECT_EQ(std::filesystem::file_size(dir.file(kPrefix + "02.wav")), 786476u);
}

TEST_F(TrackRecorderTest, ArmedChannelsBelowTheChannelCountGetFilesAndAnEarlyStopKeepsItsBlocks) {
    struct Case {
        int channels;
        std::uint32_t mask;
        std::vector<int> recorded;  // the inputs with a file, counted from 0
    } cases[] = {
        {32, 1u << 1 | 1u << 3, {1, 3}},
        {16, 1u << 0 | 1u << 15 | 1u << 20, {0, 15}},
        {32, 1u << 31, {31}},
        {32, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        test::TempDir track_dir;
        svc.settings.track_dir = track_dir.path();
        s.rec_geometry.store(DeviceGeometry::of(c.channels));
        setArmedMask(s, c.mask);
        s.recmode.store(kRecRecording);
        // All within the first half: each recording begins with the block after
        // the last one the recording before it kept.
        const long first = produced_;
        feed(10);
        // No channel armed: a recording all the same, that writes nothing.
        EXPECT_EQ(s.reclock.load(), 1);
        EXPECT_EQ(recfilename().substr(0, 6), "track_");
        EXPECT_EQ(s.rectime.load(), 10u * 2048);
        s.recmode.store(kRecStopped);
        EXPECT_EQ(feed(1), Lines{"Close Rec File write"});
        const std::vector<std::string> names = files(track_dir.path());
        ASSERT_EQ(names.size(), c.recorded.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i], trackName(recfilename(), c.recorded[i]));
            // The ten blocks and the one on which the stop was noticed.
            expectTrack(track_dir.file(names[i]), c.recorded[i], first, 11 * 2048);
        }
    }
}

// A stop noticed on block p of a half with w blocks waiting behind it, in a
// recording whose first half is written: the files hold every block up to the
// stop and the waiting ones, and the recorder has taken those.
TEST_F(TrackRecorderTest, AStopKeepsEveryBlockUpToItAndThoseWaiting) {
    struct Case {
        int position, waiting;
    } cases[] = {{0, 0}, {0, 2}, {1, 1}, {31, 0}, {31, 2}, {62, 1}, {62, 2}, {63, 0}, {63, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "block " << c.position << ", " << c.waiting << " waiting");
        test::TempDir track_dir;
        svc.settings.track_dir = track_dir.path();
        // A fresh recorder, started on slot 0.
        produced_ = 0;
        recorder = std::make_unique<TrackRecorder>(svc.ctx);
        printedLines([&] { ASSERT_TRUE(recorder->start()); });
        setArmedMask(s, 1u << 0 | 1u << 30);
        s.recmode.store(kRecRecording);
        feed(64 + c.position);
        s.recmode.store(kRecStopped);
        for (int k = 0; k <= c.waiting; ++k) produce();
        EXPECT_EQ(take(), Lines{"Close Rec File write"});
        EXPECT_EQ(s.recready.value(), 0);
        EXPECT_EQ(recorder->nextSlot(), produced_ % 128);
        EXPECT_EQ(s.reclock.load(), 0);
        const auto frames = static_cast<std::uint32_t>(produced_ * 2048);
        expectTrack(track_dir.file(kPrefix + "01.wav"), 0, 0, frames);
        expectTrack(track_dir.file(kPrefix + "31.wav"), 30, 0, frames);
        // The next blocks are taken as the idle recorder takes any.
        EXPECT_EQ(feed(1), Lines{});
    }
}

// The interface comes back during a recording with another channel count: the
// files end with the blocks captured before the change, and the armed inputs
// that the new count has go on in new files from the change on. When the stop
// came while the interface was away, the recording simply ends at the change.
TEST_F(TrackRecorderTest, AChannelCountChangeEndsTheFilesAndTheRecordingGoesOnInNewOnes) {
    struct Case {
        int from, to;
        bool stopped_meanwhile;
        std::vector<int> before, after;  // the inputs with files, counted from 0
    } cases[] = {
        {32, 16, false, {1, 20}, {1}},
        {16, 32, false, {1}, {1, 20}},
        {32, 16, true, {1, 20}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        test::TempDir track_dir;
        svc.settings.track_dir = track_dir.path();
        produced_ = 0;
        s.rec_geometry.store(DeviceGeometry::of(c.from));
        recorder = std::make_unique<TrackRecorder>(svc.ctx);
        printedLines([&] { ASSERT_TRUE(recorder->start()); });
        // Input 21 is armed but beyond a count of 16.
        setArmedMask(s, 1u << 1 | 1u << 20);
        s.recmode.store(kRecRecording);
        feed(64 + 20);  // the change comes on block 20 of the second half
        s.rec_geometry.store(DeviceGeometry::of(c.to));
        if (c.stopped_meanwhile) s.recmode.store(kRecStopped);
        produce();
        produce();  // one waiting behind it
        const Lines lines = take();
        if (c.stopped_meanwhile) {
            EXPECT_EQ(lines, Lines{"Close Rec File write"});
            EXPECT_EQ(s.reclock.load(), 0);
            take();
        } else {
            EXPECT_EQ(lines, (Lines{"Close Rec File write",
                                    "open record files " + kNextPrefix + "cc.wav"}));
            EXPECT_EQ(s.reclock.load(), 1);
            EXPECT_EQ(recfilename(), kNextPrefix);
            EXPECT_EQ(s.rectime.load(), 2u * 2048);
            take();
            feed(126);  // on to the end of the next half and one block beyond
            s.recmode.store(kRecStopped);
            EXPECT_EQ(feed(1), Lines{"Close Rec File write"});
        }
        std::vector<std::string> expected;
        for (int in : c.before) {
            expected.push_back(trackName(kPrefix, in));
            expectTrack(track_dir.file(expected.back()), in, 0, 84 * 2048);
        }
        for (int in : c.after) {
            expected.push_back(trackName(kNextPrefix, in));
            expectTrack(track_dir.file(expected.back()), in, 84,
                        static_cast<std::uint32_t>((produced_ - 84) * 2048));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files(track_dir.path()), expected);
    }
}

// Blocks of another channel count before the start, in the same half, are not
// part of the recording: its first half begins with the change.
TEST_F(TrackRecorderTest, ARecordingStartedAfterAChangeHoldsOnlyBlocksOfItsCount) {
    setArmedMask(s, 1u << 3);
    feed(10);
    s.rec_geometry.store(DeviceGeometry::of(8));
    feed(20);
    s.recmode.store(kRecRecording);
    feed(1);
    EXPECT_EQ(s.rectime.load(), 21u * 2048);
    feed(33);  // up to slot 63
    expectTrack(dir.file(kPrefix + "04.wav"), 3, 10, 54 * 2048);
}

TEST_F(TrackRecorderTest, StartNoticedOnSlot20TakesTheWholeHalf) {
    setArmedMask(s, 1u);
    feed(20);
    s.recmode.store(kRecRecording);
    feed(1);  // slot 20
    // One block waiting behind slot 21.
    produce();
    produce();
    take();
    EXPECT_EQ(s.rectime.load(), (22u + 1u) * 2048u);
    take();
    feed(41);  // up to slot 63
    expectTrack(dir.file(kPrefix + "01.wav"), 0, 0, 131072);
}

TEST_F(TrackRecorderTest, ModeChangesAreNoticedOnlyWithAtMostTwoBlocksWaiting) {
    setArmedMask(s, 1u);
    s.recmode.store(kRecRecording);
    feed(1);
    s.recmode.store(kRecStopped);
    for (int i = 0; i < 4; ++i) produce();
    EXPECT_EQ(take(), Lines{});  // 3 waiting: not looked at
    EXPECT_EQ(s.reclock.load(), 1);
    EXPECT_EQ(s.rectime.load(), (2u + 3u) * 2048u);
    EXPECT_EQ(take(), Lines{"Close Rec File write"});
    EXPECT_EQ(s.reclock.load(), 0);
    EXPECT_EQ(s.rectime.load(), 0u);
    // The two then waiting were taken and written with the rest.
    EXPECT_EQ(s.recready.value(), 0);
    expectTrack(dir.file(kPrefix + "01.wav"), 0, 0, 5 * 2048);

    // Multitrack playback owns rectime; every change of mode closes a (here
    // empty) recording cycle.
    s.rectime.store(777);
    s.recmode.store(kRecPlaying);
    EXPECT_EQ(feed(1), Lines{"Close Rec File write"});
    EXPECT_EQ(feed(2), Lines{});
    EXPECT_EQ(s.rectime.load(), 777u);
    s.recmode.store(kRecStopped);
    EXPECT_EQ(feed(1), Lines{"Close Rec File write"});
    EXPECT_EQ(s.rectime.load(), 0u);
}

TEST_F(TrackRecorderTest, SplitsBeyondTheLimitIntoNewFilesWithoutAGap) {
    svc.settings.split_frames = 2 * 131072;
    setArmedMask(s, 1u);
    s.recmode.store(kRecRecording);
    feed(1);
    EXPECT_EQ(feed(190), Lines{});
    // The third half takes the files beyond the limit: new files begin with the next half.
    EXPECT_EQ(feed(1),
              (Lines{"Close Rec File write", "open record files track_2024-01-31_123457_cc.wav"}));
    EXPECT_EQ(s.reclock.load(), 1);
    EXPECT_EQ(recfilename(), kNextPrefix);
    feed(63);
    s.recmode.store(kRecStopped);
    feed(1);  // slot 255, the end of the new files' first half
    expectTrack(dir.file(kPrefix + "01.wav"), 0, 0, 3 * 131072);
    expectTrack(dir.file(kNextPrefix + "01.wav"), 0, 192, 131072);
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

TEST_F(TrackRecorderTest, ARecordingInTheSameSecondTakesTheNextSecondsName) {
    setArmedMask(s, 1u);
    s.recmode.store(kRecRecording);
    feed(63);
    s.recmode.store(kRecStopped);
    feed(1);  // slot 63: one half
    const std::string first = test::readFile(dir.file(kPrefix + "01.wav"));
    expectTrack(dir.file(kPrefix + "01.wav"), 0, 0, 131072);

    s.recmode.store(kRecRecording);
    EXPECT_EQ(feed(1),
              (Lines{"Close Rec File write", "open record files track_2024-01-31_123457_cc.wav"}));
    EXPECT_EQ(recfilename(), kNextPrefix);
    feed(62);  // up to slot 126
    s.recmode.store(kRecStopped);
    feed(1);
    EXPECT_EQ(test::readFile(dir.file(kPrefix + "01.wav")), first);
    expectTrack(dir.file(kNextPrefix + "01.wav"), 0, 64, 131072);
}

TEST_F(TrackRecorderTest, AFailedWriteIsReportedOnceAndTheOtherFilesGoOn) {
    setArmedMask(s, 1u << 0 | 1u << 1);
    s.recmode.store(kRecRecording);
    feed(1);
    // Channel 2's file now sits on a full disk.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, s.recordfile[1].load()), 0);
    ::close(full);
    const Lines lines = feed(63 + 127);
    EXPECT_EQ(lines, Lines{"recordfile 1 write error: " + dir.file(kPrefix + "02.wav") +
                           ": No space left on device (0 frames kept)"});
    s.recmode.store(kRecStopped);
    feed(1);
    expectTrack(dir.file(kPrefix + "01.wav"), 0, 0, 3 * 131072);
    expectTrack(dir.file(kPrefix + "02.wav"), 1, 0, 0);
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

TEST_F(TrackRecorderTest, NoRoomForTheHeaderGivesNoFileAndTheRecordingRunsOn) {
    setArmedMask(s, 1u << 0 | 1u << 3);
    s.recmode.store(kRecRecording);
    // A disk that takes not a single byte.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    limit.rlim_cur = 0;
    const Lines lines = printedThroughAPipe([&] {
        ::setrlimit(RLIMIT_FSIZE, &limit);
        produce();
        recorder->step();
        ::setrlimit(RLIMIT_FSIZE, &old);
    });
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(lines, (Lines{"Close Rec File write", "open record files " + kPrefix + "cc.wav",
                            "recordfile 0 open error", "recordfile 3 open error"}));
    EXPECT_EQ(s.reclock.load(), 1);
    EXPECT_EQ(s.recordfile[0].load(), -1);
    EXPECT_EQ(s.recordfile[3].load(), -1);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(feed(63 + 64), Lines{});
    EXPECT_EQ(s.rectime.load(), 2u * 131072);
    s.recmode.store(kRecStopped);
    EXPECT_EQ(feed(1), Lines{"Close Rec File write"});
    EXPECT_TRUE(files().empty());
}

TEST_F(TrackRecorderTest, AWriteCutShortLeavesWholeFramesAndATrueHeader) {
    setArmedMask(s, 1u);
    s.recmode.store(kRecRecording);
    feed(1);
    // The file may grow to 1000 bytes into its second half, which gives 333
    // whole frames and one byte to cut off.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    limit.rlim_cur = 44 + 393216 + 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Lines lines = feed(127);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(lines, Lines{"recordfile 0 write error: " + dir.file(kPrefix + "01.wav") +
                           ": File too large (131405 frames kept)"});
    s.recmode.store(kRecStopped);
    feed(1);
    expectTrack(dir.file(kPrefix + "01.wav"), 0, 0, 131072 + 333);
}

}  // namespace
}  // namespace quorvel
