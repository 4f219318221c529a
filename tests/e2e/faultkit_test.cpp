// The disk faults the end-to-end tests make do what they claim: stallfs
// passes everything through and holds every change for the length of a stall
// (and nothing else), and goes away cleanly whatever it was doing; a power cut
// of the loop disk keeps what was made durable and nothing more; the small
// disk refuses every byte once full and takes them again once room is made.
// And the check of a track against the interface's clock finds what it must.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kit.h"
#include "pattern.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"
#include "support/vif_harness.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace vif = quorvel::vif;
using test::vif::monotonicSeconds;

// The default mount point of StallFs, LoopDisk and SmallDisk. The tests create their disks without
// naming another, so this path and those defaults must stay the same.
const std::string kDisk = "/mnt/hdd";

// Makes n bytes that depend on position and seed, so misplaced or mixed-up data shows in a
// comparison. With seed 1 the first bytes are 7 >> 3 = 0, 138 >> 3 = 17 and 269 >> 3 = 33; seeds 6
// and 7 already differ at byte 0 (5 and 6). The pattern repeats every 2048 bytes.
std::string bytesOf(std::size_t n, unsigned seed) {
    std::string s(n, 0);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
    return s;
}

// Writes bytes at offset through a descriptor of its own.
bool writeAt(const std::string& path, const std::string& bytes, off_t offset, int flags = 0) {
    // There is no O_TRUNC, so bytes outside the written range stay as they were; the power-cut
    // test relies on this to append to a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure. Nothing is synced here, so success means only that the
    // file system took the bytes, not that they are durable.
    const bool ok =
        ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// Lists one level only, without the directories above, so a listing through the mount can be
// compared with one of the backing folder. It throws when dir cannot be opened.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

TEST(StallFsKit, PassesEveryOperationThroughToItsBackingFolder) {
    StallFs disk;
    ASSERT_TRUE(disk.mounted());
    const std::string dir = kDisk + "/tracks", backing = disk.backing() + "/tracks";
    ASSERT_TRUE(fs::is_directory(dir));

    // Writes at offsets, a hole between them, read back at offsets.
    const std::string a = bytesOf(300000, 1), b = bytesOf(5000, 2);
    const std::string file = dir + "/a.wav";
    // The mode 0640 is checked on the backing file further down. It differs from the 0644 used
    // elsewhere, and a umask of 022 leaves it whole.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, a.data(), a.size(), 44), static_cast<ssize_t>(a.size()));
    // The first write ends at byte 300044 and this one starts at 1048576, so the 748532 bytes
    // between them are a hole that must read back as zeros.
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 1 << 20), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::fsync(fd), 0);
    std::string back(b.size(), 0);
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(back, b);
    // The string starts as zeros over the full 1053576 bytes; the two replacements then leave
    // zeros in the first 44 bytes and in the hole, as the backing file must have them.
    std::string expected(static_cast<std::size_t>(1 << 20) + b.size(), 0);
    expected.replace(44, a.size(), a);
    expected.replace(1 << 20, b.size(), b);
    EXPECT_EQ(test::readFile(backing + "/a.wav"), expected);
    // Cut short, through the descriptor and by name.
    EXPECT_EQ(::ftruncate(fd, 1000), 0);
    ::close(fd);
    EXPECT_EQ(fs::file_size(backing + "/a.wav"), 1000u);
    fs::resize_file(file, 44);
    EXPECT_EQ(fs::file_size(backing + "/a.wav"), 44u);
    EXPECT_EQ(fs::status(backing + "/a.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Names: made, renamed, listed, removed.
    fs::create_directory(dir + "/sub");
    fs::rename(file, dir + "/sub/b.wav");
    EXPECT_EQ(names(backing + "/sub"), (std::set<std::string>{"b.wav"}));
    EXPECT_EQ(names(dir), names(backing));
    fs::remove_all(dir + "/sub");
    EXPECT_FALSE(fs::exists(backing + "/sub"));

    // The free space is the backing disk's.
    struct statvfs mine {
    }, theirs{};
    ASSERT_EQ(::statvfs(kDisk.c_str(), &mine), 0);
    ASSERT_EQ(::statvfs(disk.backing().c_str(), &theirs), 0);
    // Compared in bytes, since the two file systems may report different block sizes.
    EXPECT_EQ(mine.f_blocks * mine.f_frsize, theirs.f_blocks * theirs.f_frsize);
    // The free space can move between the two statvfs calls when something else writes to the
    // backing disk, hence the margin of 1 MiB.
    EXPECT_NEAR(static_cast<double>(mine.f_bavail * mine.f_frsize),
                static_cast<double>(theirs.f_bavail * theirs.f_frsize), 1 << 20);
    EXPECT_TRUE(disk.windows().empty());
}

// Each operation that changes the disk, started while the writes are held,
// returns only once the stall has ended.
struct Change {
    const char* label;
    // Gets the tracks/ folder on the mounted disk, makes its change there and returns whether it
    // succeeded. It runs with the stall already on, so any file it needs must exist beforehand.
    std::function<bool(const std::string& dir)> run;
};

class StallFsHolds : public ::testing::TestWithParam<Change> {};

TEST_P(StallFsHolds, AChangeWaitsForTheEndOfTheStall) {
    StallFs disk;
    ASSERT_TRUE(disk.mounted());
    const std::string dir = kDisk + "/tracks";
    // Written before the stall begins: several cases work on this file, and writing it later would
    // itself be held.
    ASSERT_TRUE(writeAt(dir + "/old.wav", bytesOf(4096, 3), 0));

    disk.stallNow(700);
    // Taken after stallNow returns, so the check of begin against it also shows that the stall was
    // in force before the change was started. Both sides are CLOCK_MONOTONIC seconds and can be
    // compared directly.
    const double asked = monotonicSeconds();
    EXPECT_TRUE(GetParam().run(dir));
    const double done = monotonicSeconds();
    // Waits for the window to be closed in the record even though the change has returned, because
    // end reads 0 until then and the checks below need its final value.
    const auto w = disk.waitForEnd(0, 5000);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ms, 700);
    EXPECT_EQ(w->by, "command");
    EXPECT_LE(w->begin, asked);
    EXPECT_GE(w->end - w->begin, 0.7);
    EXPECT_GE(done, w->end) << "returned " << w->end - done << " s before the stall's end";
    // A lower bound, because one case may make several calls on the file system: the write case
    // opens, writes and closes.
    EXPECT_GE(w->held, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, StallFsHolds,
    ::testing::Values(
        Change{"write", [](const std::string& d) { return writeAt(d + "/old.wav", "x", 10); }},
        Change{"create",
               [](const std::string& d) {
                   const int fd = ::open((d + "/new.wav").c_str(), O_WRONLY | O_CREAT, 0644);
                   return fd >= 0 && ::close(fd) == 0;
               }},
        Change{"fdatasync",
               [](const std::string& d) {
                   // Opened before the stall began could not be arranged here,
                   // and an open that does not truncate is not held.
                   const int fd = ::open((d + "/old.wav").c_str(), O_WRONLY);
                   const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
                   if (fd >= 0) ::close(fd);
                   return ok;
               }},
        Change{"truncate",
               [](const std::string& d) { return ::truncate((d + "/old.wav").c_str(), 44) == 0; }},
        Change{"rename",
               [](const std::string& d) {
                   return ::rename((d + "/old.wav").c_str(), (d + "/moved.wav").c_str()) == 0;
               }},
        Change{"unlink",
               [](const std::string& d) { return ::unlink((d + "/old.wav").c_str()) == 0; }},
        Change{"mkdir",
               [](const std::string& d) { return ::mkdir((d + "/x").c_str(), 0755) == 0; }}),
    test::vif::CaseLabel{});

TEST(StallFsKit, ReadsListingsAndTheFreeSpaceGoOnDuringAStall) {
    StallFs disk;
    ASSERT_TRUE(disk.mounted());
    const std::string file = kDisk + "/tracks/old.wav";
    const std::string bytes = bytesOf(200000, 4);
    // The file has to be in place before the stall, as this write would otherwise wait for its
    // end.
    ASSERT_TRUE(writeAt(file, bytes, 0));

    // Three seconds leave the reads ample time to finish while the stall is still running; a
    // shorter stall could end first and prove nothing.
    disk.stallNow(3000);
    EXPECT_EQ(test::readFile(file), bytes);
    EXPECT_EQ(names(kDisk + "/tracks"), (std::set<std::string>{"old.wav"}));
    EXPECT_EQ(fs::file_size(file), bytes.size());
    struct statvfs st {};
    EXPECT_EQ(::statvfs(kDisk.c_str(), &st), 0);
    const double done = monotonicSeconds();
    // Read before release(), so that an end of 0 shows the writes were still held when the last of
    // the reads had returned.
    const auto w = disk.windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].end, 0) << "the stall was over before the reads were";
    EXPECT_LT(done, w[0].begin + 3.0);
    disk.release();
    const auto ended = disk.waitForEnd(0, 2000);
    ASSERT_TRUE(ended);
    // The count covers the whole stall, so zero means that none of the reads, listings or size
    // queries waited, not merely that they were quick.
    EXPECT_EQ(ended->held, 0);
    EXPECT_LT(ended->end - ended->begin, 3.0) << "released early";
}

TEST(StallFsKit, AStallArmedForTheNextWriteBeginsWithIt) {
    StallFs disk;
    ASSERT_TRUE(disk.mounted());
    const std::string file = kDisk + "/tracks/a.wav";
    ASSERT_TRUE(writeAt(file, bytesOf(1000, 5), 0));
    // Opened before the stall is armed, which leaves the pwrite as the one operation that can
    // begin it and keeps the held count at exactly 1.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    disk.stallAtNextWrite(600);
    // Idle time alone must not start an armed stall; the window may appear only with the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(disk.windows().empty()) << "nothing written yet";
    const double asked = monotonicSeconds();
    EXPECT_EQ(::pwrite(fd, "abc", 3, 1000), 3);
    // Taken before the close, so that it measures the return of the write and nothing after it.
    const double done = monotonicSeconds();
    ::close(fd);
    const auto w = disk.waitForEnd(0, 5000);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->by, "write");
    // The path is given relative to the mount point, without /mnt/hdd.
    EXPECT_EQ(w->path, "/tracks/a.wav");
    EXPECT_GE(w->begin, asked);
    EXPECT_GE(w->end - w->begin, 0.6);
    EXPECT_GE(done, w->end);
    // The write that sets off the stall is itself held and counted.
    EXPECT_EQ(w->held, 1);
    EXPECT_EQ(test::readFile(disk.backing() + "/tracks/a.wav").substr(1000), "abc");
}

// The test ends in the middle of a long stall with a writer held: the disk
// is taken away all the same, the writer is let go, and the sandbox's own
// track directory is back.
TEST(StallFsKit, GoesAwayCleanlyWithAWriterHeldInALongStall) {
    // Both live outside the inner block because the child is reaped, and the teardown timed, after
    // the disk's destructor has run.
    pid_t writer = -1;
    double gone = 0;
    {
        StallFs disk;
        ASSERT_TRUE(disk.mounted());
        disk.stallNow(60000);
        writer = ::fork();
        if (writer == 0) {
            const int fd = ::open((kDisk + "/tracks/held.wav").c_str(), O_WRONLY | O_CREAT, 0644);
            // _Exit skips destructors and exit handlers. The child has its own copy of the StallFs
            // object and of the test framework's state, and must not unmount the disk or report
            // results for the parent.
            std::_Exit(fd < 0 ? 1 : 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // With WNOHANG, waitpid returns 0 while the child is still running, which here means that
        // its open has not come back.
        EXPECT_EQ(::waitpid(writer, nullptr, WNOHANG), 0) << "the writer is held";
        gone = monotonicSeconds();
    }
    // The destructor has to end the stall itself: waiting it out would take most of the 60
    // seconds.
    EXPECT_LT(monotonicSeconds() - gone, 10.0);
    int status = 0;
    // Only the child's exit matters. Its status is not checked, since the held open may succeed or
    // fail when the disk goes.
    EXPECT_TRUE(waitUntil([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, 10000));
    struct stat st {};
    ASSERT_EQ(::stat(kTrackDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_empty(kTrackDir));
    struct stat up {};
    ASSERT_EQ(::stat("/mnt", &up), 0);
    // A mounted file system has a device number of its own, so equal numbers for /mnt and the
    // track directory rule out a mount left between them.
    EXPECT_EQ(st.st_dev, up.st_dev) << "nothing is mounted over the track directory";
}

// A power cut keeps what was made durable and loses what was only written.
TEST(LoopDiskKit, APowerCutKeepsWhatWasMadeDurableAndNothingElse) {
    LoopDisk disk(64);
    ASSERT_TRUE(disk.mounted());
    const std::string dir = kDisk + "/tracks";
    const std::string one = bytesOf(1 << 20, 6), two = bytesOf(1 << 20, 7);

    // Made durable: the data, the size, and the name in its directory.
    const auto durable = [](const std::string& path, const std::string& bytes, off_t at) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool ok =
            fd >= 0 &&
            ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size()) &&
            ::fdatasync(fd) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    };
    ASSERT_TRUE(durable(dir + "/synced.wav", one, 0));
    ASSERT_TRUE(durable(dir + "/grown.wav", one, 0));
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    EXPECT_EQ(::fsync(d), 0);
    ::close(d);
    // Only written.
    ASSERT_TRUE(writeAt(dir + "/grown.wav", two, 1 << 20));
    ASSERT_TRUE(writeAt(dir + "/unsynced.wav", two, 0));

    disk.cut();
    // Tried while the shut-down file system is still mounted; the last check of the test makes
    // sure that this name did not reach the image either.
    EXPECT_FALSE(writeAt(dir + "/after.wav", one, 0)) << "the disk is gone";
    // The unmount drops what the kernel still had cached for this file system, so the reads after
    // the new mount show what the image really holds.
    disk.unmount();
    disk.mount();
    ASSERT_TRUE(disk.mounted());
    EXPECT_EQ(test::readFile(dir + "/synced.wav"), one);
    EXPECT_EQ(test::readFile(dir + "/grown.wav"), one) << "what was appended is gone";
    std::error_code ec;
    // Two outcomes are right: the name never reached the journal, or a periodic commit saved the
    // name while the data, not yet allocated on disk, was lost, which leaves an empty file.
    EXPECT_TRUE(!fs::exists(dir + "/unsynced.wav") || fs::file_size(dir + "/unsynced.wav") == 0)
        << "holds " << fs::file_size(dir + "/unsynced.wav", ec) << " bytes";
    EXPECT_FALSE(fs::exists(dir + "/after.wav"));
}

std::set<std::string> loopBackings() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("/sys/block")) {
        // The loop/backing_file entry exists only for a loop device that is bound to a file. For
        // other block devices the open fails, getline reads nothing and they are passed over.
        std::ifstream in(e.path() / "loop" / "backing_file");
        std::string line;
        if (std::getline(in, line)) out.insert(line);
    }
    return out;
}

TEST(LoopDiskKit, NoLoopDeviceOutlivesItsDisk) {
    // Compared with a snapshot, since the machine may have loop devices of its own in use.
    const auto before = loopBackings();
    std::set<std::string> during;
    {
        LoopDisk disk(32);
        ASSERT_TRUE(disk.mounted());
        disk.unmount();
        disk.mount();  // a second device for the same image
        during = loopBackings();
        EXPECT_EQ(during.size(), before.size() + 1);
    }
    // Polled for up to 5 seconds, because the kernel may clear the device a moment after the
    // unmount returns.
    EXPECT_TRUE(waitUntil([&] { return loopBackings() == before; }, 5000));
}

TEST(SmallDiskKit, FilledToTheBrimItRefusesEveryByteUntilRoomIsMade) {
    SmallDisk disk(4 << 20);
    ASSERT_TRUE(disk.mounted());
    ASSERT_TRUE(fs::is_directory(kDisk + "/tracks"));
    // 4u << 19 is 2 MiB, half of the disk: a loose lower bound on the filler, while the check of
    // freeBytes() is the exact one.
    EXPECT_GE(disk.fill(), 4u << 19);
    EXPECT_EQ(disk.freeBytes(), 0u);
    const std::string file = kDisk + "/tracks/a.wav";
    // Creating the file still works on the full tmpfs, as an empty file needs no data page; the
    // first byte is what gets refused.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::write(fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);

    disk.makeRoom(1 << 20);
    EXPECT_GE(disk.freeBytes(), 1u << 20);
    // 512 KiB, which fits into the 1 MiB just freed. It stays on the disk, so removing the filler
    // leaves about 3.5 of the 4 MiB, and the last check asks for 3.
    const std::string half = bytesOf(1 << 19, 8);
    EXPECT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ::close(fd);
    disk.makeRoom();
    EXPECT_GE(disk.freeBytes(), 3u << 20);
}

// The check of a track against the interface's clock finds each way a
// recorder can lose its place, and takes silence only where it stands for
// lost frames.
struct TrackShape {
    const char* label;
    unsigned channel;
    std::uint32_t first;  // the frame counter of the first sample
    // The frame counters of the track's samples in order; -1: a silent sample.
    std::vector<long> (*frames)(std::uint32_t first);
    bool aligned;
    // The index of the sample in the track, not a frame counter.
    std::size_t wrong_at;        // when not aligned
    std::vector<Span> silences;  // when aligned
};

// Steps through patternFrameAfter rather than plain addition, so that a run started just below
// kPatternFrameModulus goes through the counter's turn.
std::vector<long> run(std::uint32_t from, std::size_t n) {
    std::vector<long> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = vif::patternFrameAfter(from, i);
    return f;
}
std::vector<long> with(std::vector<long> a, const std::vector<long>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// No frame counter is negative, so -1 can mark silence; the test body turns it into a zero sample.
std::vector<long> silence(std::size_t n) {
    return std::vector<long>(n, -1);
}

class ClockCheck : public ::testing::TestWithParam<TrackShape> {};

TEST_P(ClockCheck, FindsWhereATrackLosesItsPlace) {
    const TrackShape& shape = GetParam();
    std::vector<std::int32_t> samples;
    // Each counter becomes the sample its channel's pattern has at that frame. The shift drops the
    // low 8 bits, because the file is written with 24-bit samples.
    for (long f : shape.frames(shape.first))
        samples.push_back(
            f < 0 ? 0 : vif::patternSample(shape.channel, static_cast<std::uint64_t>(f)) >> 8);
    const test::TempDir dir;
    test::writeWav(dir.file("t.wav"), 48000, 24, samples, 1);
    const ClockAlignment a = clockAlignment(Track(dir.file("t.wav")), shape.channel);
    EXPECT_EQ(a.aligned, shape.aligned) << describe(a);
    if (!shape.aligned) {
        EXPECT_EQ(a.first_wrong, shape.wrong_at) << describe(a);
        // For a misaligned track only the place of the first error is specified, so the first
        // frame and the silences are not compared.
        return;
    }
    // Holds for a track that opens with silence as well: its first audible sample, at index
    // kBlock, carries counter first + kBlock, and counting back gives first.
    EXPECT_EQ(a.first_frame, shape.first);
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(a.silences.size(), shape.silences.size()) << describe(a);
    for (std::size_t i = 0; i < a.silences.size(); ++i) {
        EXPECT_EQ(a.silences[i].at, shape.silences[i].at);
        EXPECT_EQ(a.silences[i].frames, shape.silences[i].frames);
    }
}

constexpr std::uint32_t kAt = 6144;
// With blocks of 2048 frames and a start at 6144, the closed-up gap puts counter 12288 at sample
// 2048, where 8192 is due. The repeated block puts 8192 at sample 4096, where 10240 is due.
INSTANTIATE_TEST_SUITE_P(
    Kit, ClockCheck,
    ::testing::Values(
        TrackShape{
            "continuous", 7, kAt, [](std::uint32_t f) { return run(f, 3 * kBlock); }, true, 0, {}},
        // Channel 0's own pattern is a zero sample at frame 0 of the counter.
        TrackShape{"through_the_counters_turn",
                   0,
                   vif::kPatternFrameModulus - kBlock,
                   [](std::uint32_t f) { return run(f, 2 * kBlock); },
                   true,
                   0,
                   {}},
        TrackShape{"lost_frames_as_silence",
                   3,
                   kAt,
                   [](std::uint32_t f) {
                       // The counter resumes 3 blocks after the start, exactly where it would be
                       // had the 2 silent blocks been recorded, so the silence stands for lost
                       // frames.
                       return with(with(run(f, kBlock), silence(2 * kBlock)),
                                   run(f + 3 * kBlock, kBlock));
                   },
                   true,
                   0,
                   {{kBlock, 2 * kBlock}}},
        TrackShape{"starting_with_silence",
                   3,
                   kAt,
                   [](std::uint32_t f) { return with(silence(kBlock), run(f + kBlock, kBlock)); },
                   true,
                   0,
                   {{0, kBlock}}},
        TrackShape{
            "a_gap_closed_up",
            3,
            kAt,
            [](std::uint32_t f) { return with(run(f, kBlock), run(f + 3 * kBlock, kBlock)); },
            false,
            kBlock,
            {}},
        TrackShape{
            "a_block_twice",
            3,
            kAt,
            [](std::uint32_t f) { return with(run(f, 2 * kBlock), run(f + kBlock, kBlock)); },
            false,
            2 * kBlock,
            {}},
        TrackShape{"silence_in_place_of_audio",
                   3,
                   kAt,
                   [](std::uint32_t f) {
                       // Here the counter resumes as if no time had passed during the silence.
                       // Zeros alone could still stand for lost frames, so the error shows only
                       // when audio returns, at sample 2 * kBlock.
                       return with(with(run(f, kBlock), silence(kBlock)), run(f + kBlock, kBlock));
                   },
                   false,
                   2 * kBlock,
                   {}}),
    test::vif::CaseLabel{});

// A take placed on the interface's clock: capture began at 100 s, the press
// was taken between 102.0 s and 102.1 s (blocks 43 to 45 of 2048 frames at
// 44.1 kHz), the stop between 105.0 s and 105.05 s (blocks 107 and 108).
TEST(TakeOnTheClock, BeginsAtThePressAndEndsAtTheStopWithinTheSlack) {
    // On this clock 102.0 s is frame 88200, in block 43, and 102.1 s is frame 92610, in block 45.
    // Likewise 105.0 s is frame 220500, in block 107, and 105.05 s is frame 222705, in block 108.
    const InterfaceClock clock{100.0, 44100};
    Moment press, stop;
    press.asked = 102.0, press.answered = 102.1;
    stop.asked = 105.0, stop.answered = 105.05;
    const auto take = [](std::uint64_t first_block) {
        ClockAlignment a;
        a.aligned = a.sound = true;
        // Masked because a track reveals only the wrapped counter; the checks have to find the
        // whole frame number from the clock.
        a.first_frame = static_cast<std::uint32_t>(first_block * kBlock) & vif::kPatternFrameMask;
        return a;
    };
    // The block numbered to is excluded: frames(44, 108) is 64 blocks, 131072 frames, and its last
    // block is 107.
    const auto frames = [](std::uint64_t from, std::uint64_t to) { return (to - from) * kBlock; };
    for (std::uint64_t first : {43u, 44u, 45u})
        EXPECT_TRUE(takeBeginsAtThePress(take(first), clock, press, 0)) << first;
    EXPECT_FALSE(takeBeginsAtThePress(take(42), clock, press, 0));
    // Two blocks of slack widen the accepted range from 43..45 to 41..47, so 40 and 48 are the
    // nearest blocks refused.
    EXPECT_TRUE(takeBeginsAtThePress(take(41), clock, press, 2));
    EXPECT_FALSE(takeBeginsAtThePress(take(40), clock, press, 2));
    EXPECT_FALSE(takeBeginsAtThePress(take(48), clock, press, 2));
    ClockAlignment inside = take(44);
    // Frame 90212 lies well within the allowed time but is no multiple of 2048, and a take can
    // begin only at the start of a block.
    inside.first_frame += 100;
    EXPECT_FALSE(takeBeginsAtThePress(inside, clock, press, 2)) << "begins inside a block";
    // Ends with block 107 or 108, that is before frame 108 or 109 times 2048.
    EXPECT_TRUE(takeEndsAtTheStop(take(44), frames(44, 108), clock, press, stop, 0));
    EXPECT_TRUE(takeEndsAtTheStop(take(44), frames(44, 109), clock, press, stop, 0));
    EXPECT_FALSE(takeEndsAtTheStop(take(44), frames(44, 107), clock, press, stop, 0));
    EXPECT_FALSE(takeEndsAtTheStop(take(44), frames(44, 110), clock, press, stop, 0));
    // With a slack of 2 the last block may be as late as 110, so the excluded end may be 111.
    EXPECT_TRUE(takeEndsAtTheStop(take(44), frames(44, 111), clock, press, stop, 2));
    // The 2.9 s run from the press's answer (102.1) to the stop's asking (105.0). The take holds
    // about 2.972 s, so the result is about -0.072: it is not clamped at zero.
    EXPECT_NEAR(secondsMissingAtTheEnd(frames(44, 108), clock, press, stop),
                2.9 - static_cast<double>(frames(44, 108)) / 44100, 1e-9);
}

TEST(ClockCheckOfInputs, AnotherInputsAudioIsWrong) {
    std::vector<std::int32_t> samples;
    // The frame counters run on without a break and only sample 100 comes from another input, so
    // the channel must be checked at each sample and not just the order of the frames.
    for (std::uint32_t i = 0; i < kBlock; ++i)
        samples.push_back(vif::patternSample(i == 100 ? 4 : 5, kAt + i) >> 8);
    const test::TempDir dir;
    test::writeWav(dir.file("t.wav"), 48000, 24, samples, 1);
    const ClockAlignment a = clockAlignment(Track(dir.file("t.wav")), 5);
    EXPECT_FALSE(a.aligned);
    EXPECT_EQ(a.first_wrong, 100u);
}

}  // namespace
}  // namespace quorvel::e2e
