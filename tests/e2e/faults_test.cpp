// Faults on the recording side of the service binary, made on demand through
// the virtual interface's control directory and by changing what lies under
// /mnt/hdd inside the sandbox: a device that fails while a recording runs, one
// that is absent at start, one that comes back with 16 channels, a full disk
// and a track directory that is missing or cannot be written.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "pattern.h"
#include "support/temp_dir.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace vif = quorvel::vif;
using test::UdpPeer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;

// What every file of a recording made through faults must still be: a valid
// header true to the file's size, whole blocks, and block after block its own
// channel with the interface's frames in order, none missing and none twice,
// except where the take holds silence for frames it lost: between
// min_silent and max_silent whole blocks of it. While the interface was away
// it delivered nothing, so its frames go on after the silence where they
// stopped; frames the service lost to a full disk were delivered all the same,
// so the silence stands in their place (lost_in_place).
void expectWholeTrack(const Track& t, unsigned c, int min_silent, int max_silent,
                      bool lost_in_place = false) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(t.header_ok);
    EXPECT_EQ(t.rate, kRate);
    EXPECT_EQ(t.size, 44u + t.data);
    EXPECT_EQ(t.data % (3 * kBlock), 0u);
    int silent = 0;
    ASSERT_NO_FATAL_FAILURE(expectFramesInOrder(t, c, silent, lost_in_place));
    EXPECT_GE(silent, min_silent);
    EXPECT_LE(silent, max_silent);
}
void expectWholeTrack(const Track& t, unsigned c, int silent_blocks) {
    expectWholeTrack(t, c, silent_blocks, silent_blocks);
}

// Blocks of the time the interface may have been away, at most: each pause of
// 3 s, the time the fault was held, and a second for the opens.
int awayBlocks(int pauses, int hold_ms) {
    return static_cast<int>((pauses * 3000L + hold_ms + 1000) * kRate / 1000 / kBlock) + 1;
}

class RecordingFaults : public ServiceOnInterface {};

// A device fault while a recording runs, after the ring has gone round once so
// that every slot holds older audio. hold_ms: how long the fault stays.
struct DeviceFault {
    const char* label;
    const char* file;
    const char* contents;
    const char* lost_line;
    int hold_ms;
    int pauses;  // "Audio-Stream-Exit " lines at least: one per gone device or failed open
};

class DeviceFaultDuringARecording : public RecordingFaults,
                                    public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(DeviceFaultDuringARecording, TheRecordingGoesOnInTheSameFilesWithNoFrameTwice) {
    const DeviceFault& fault = GetParam();
    ASSERT_NO_FATAL_FAILURE(startService(4));
    for (int c : {0, 1, 31}) command("rec_toggle_" + std::to_string(c));
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames + 20 * kBlock, 30000));

    const std::size_t from = svc->lines().size();
    vif.set(fault.file, fault.contents);
    ASSERT_TRUE(svc->waitForLine(fault.lost_line, 10000, from));
    ::usleep(static_cast<useconds_t>(fault.hold_ms) * 1000);
    vif.remove(fault.file);
    // Back within one pause of 3 s, and recording.
    const std::uint32_t before = rectime(status());
    ASSERT_TRUE(recordedAtLeast(before + 2 * kHalfFrames, 30000));
    EXPECT_GE(svc->countLines("Audio-Stream-Exit ", from), fault.pauses);
    // An overrun is recovered in place; a gone interface is opened again.
    EXPECT_EQ(svc->countLines("Start Record loop!!!", from) >= 1, fault.pauses > 0);
    const int failed_reads = svc->countLines("Samples Lost!!! -", from);
    EXPECT_GE(failed_reads, 1);
    EXPECT_EQ(svc->countLines("Samples Lost!!! ", from), failed_reads) << "no short read";

    auto reply = status();
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(reply[96], failed_reads);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[128])), prefix);
    stop();
    EXPECT_EQ(svc->findLine("open record files ", from), -1) << "no new recording";

    // The take keeps the time the interface was away as silence.
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 3u);
    const unsigned channels[] = {0, 1, 31};
    const int pauses = svc->countLines("Audio-Stream-Exit ", from);
    // An overrun in place costs at most a block; a gone interface the time
    // it was away.
    const int min_silent = fault.pauses > 0 ? 1 : 0;
    const int max_silent = fault.pauses > 0 ? awayBlocks(pauses, fault.hold_ms) : failed_reads;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        expectWholeTrack(tracks[i], channels[i], min_silent, max_silent);
        EXPECT_GE(tracks[i].data, 4 * 3 * kHalfFrames);
        EXPECT_EQ(tracks[i].data, tracks[0].data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceFaultDuringARecording,
    ::testing::Values(
        // One overrun: recovered in place.
        DeviceFault{"xrun", "capture.xrun", "", "Samples Lost!!! -32 ", 0, 0},
        // Unplugged for a while: reads and opens fail until it is back.
        DeviceFault{"unplugged", "capture.absent", "", "Samples Lost!!! -19 ", 4000, 2},
        // Every transfer fails for a while, though the device opens.
        DeviceFault{"failing", "capture.fail", "EIO", "Samples Lost!!! -5 ", 4000, 2}),
    test::vif::CaseLabel{});

TEST_F(RecordingFaults, AnInterfaceAbsentAtStartIsUsedWhenItAppears) {
    vif.set("absent");
    vif.set("speed", std::to_string(std::max(1, 4 / kSanitizerSlowdown)));
    svc = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 10000));
    // Both engines try again every 3 s; the app is answered meanwhile.
    ASSERT_TRUE(waitUntil(
        [&] {
            return svc->countLines("Audio-Stream-Exit ", 0) >= 2 &&
                   svc->countLines("Play stream exit!", 0) >= 2;
        },
        15000));
    auto reply = command("rec_toggle_3");
    EXPECT_EQ(le32(&reply[16]), 4800u) << "no device has granted a rate yet";
    EXPECT_EQ(reply[2], 0x08);
    // Asked for before the interface is there: the recording begins with its
    // first block.
    reply = command("rec_record");
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(rectime(reply), 0u);
    EXPECT_LT(svc->findLine("Start Record loop!!!"), 0);
    EXPECT_LT(svc->findLine("Play initialized"), 0);
    EXPECT_LT(svc->findLine("open record files "), 0);

    vif.remove("absent");
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000));
    ASSERT_TRUE(svc->waitForLine("Play initialized", 10000));
    ASSERT_TRUE(svc->waitForLine("open record files ", 10000));
    const std::string line = svc->lines()[svc->findLine("open record files ")];
    const std::string prefix = line.substr(18, line.size() - 18 - 6);
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames, 30000));
    EXPECT_EQ(le32(&status()[16]), kRate);
    stop();
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 1u);
    expectWholeTrack(tracks[0], 3, 0);
    ASSERT_FALSE(tracks[0].frame.empty());
    EXPECT_EQ(tracks[0].frame[0], 0u) << "from the interface's first frame on";
}

// The interface re-opens with 16 channels: the selections are narrowed to
// them at the next turn of the control loop, and recordings and the monitor
// stream use the 16. Once it is back with 32, the operator's choices are in
// force again, and a recording has every armed input.
TEST_F(RecordingFaults, ADeviceThatComesBackWith16ChannelsAndThenWith32) {
    ASSERT_NO_FATAL_FAILURE(startService(4));
    ASSERT_TRUE(svc->waitForLine("Play initialized", 10000));
    for (const char* c : {"rec_select", "listen_L_20", "listen_R_21", "play_L_30", "play_R_31"})
        command(c);
    auto reply = command("rec_listen_20");
    EXPECT_EQ(le32(&reply[2]), 0xFFFFFFFFu);
    EXPECT_EQ(reply[6], 20);
    EXPECT_EQ(reply[9], 31);
    EXPECT_EQ(reply[10], 20);

    // Unplugged for half a second: both directions open again 3 s later, with
    // the channel count the interface has then.
    const auto reopenWith = [&](const char* channels) {
        const std::size_t from = svc->lines().size();
        vif.set("channels", channels);
        vif.set("unplug", "500");
        ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 10000, from));
        ASSERT_TRUE(svc->waitForLine("Play stream exit!", 10000, from));
        ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000,
                                     svc->findLine("Audio-Stream-Exit ", from)));
        ASSERT_TRUE(
            svc->waitForLine("Play initialized", 10000, svc->findLine("Play stream exit!", from)));
    };
    ASSERT_NO_FATAL_FAILURE(reopenWith("16"));
    const auto hw = vif.events("capture", "hw_params");
    ASSERT_EQ(hw.size(), 2u);
    EXPECT_EQ(hw[1].number("channels"), 16);

    // Replies built while only the capture side had come back may still be
    // waiting: the first that shows both directions narrowed is the one.
    ASSERT_TRUE(waitUntil(
        [&] {
            reply = status();
            return le32(&reply[2]) == 0xFFFFu && reply[9] < 16;
        },
        3000));
    EXPECT_EQ(reply[6], 14);
    EXPECT_EQ(reply[7], 15);
    EXPECT_EQ(reply[8], 14);
    EXPECT_EQ(reply[9], 15);
    EXPECT_EQ(reply[10], 15);

    // The monitor stream carries channel 15 on both sides.
    UdpPeer listener;
    listener.sendTo(kStreamPort, "p");
    const auto d = listener.receive(3000);
    ASSERT_EQ(d.size(), 8192u);
    for (std::size_t f = 0; f < d.size(); f += 4) {
        const auto l =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(d[f] << 16 | d[f + 1] << 24));
        const auto r =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(d[f + 2] << 16 | d[f + 3] << 24));
        ASSERT_EQ(vif::patternChannel(l), 15u) << f;
        ASSERT_EQ(vif::patternChannel(r), 15u) << f;
    }

    // All 32 were armed: a recording has the 16 files there are inputs for.
    // Its first half begins before its start, but not before the re-open:
    // started at once, it holds only blocks captured with 16 channels.
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames, 30000));
    stop();
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 16u);
    for (unsigned c = 0; c < 16; ++c) expectWholeTrack(tracks[c], c, 0);

    ASSERT_NO_FATAL_FAILURE(reopenWith("32"));
    ASSERT_TRUE(waitUntil(
        [&] {
            reply = status();
            return le32(&reply[2]) == 0xFFFFFFFFu && reply[9] == 31;
        },
        3000))
        << "the choices are in force again";
    EXPECT_EQ(reply[6], 20);
    EXPECT_EQ(reply[7], 21);
    EXPECT_EQ(reply[8], 30);
    EXPECT_EQ(reply[10], 20);
    const std::string again = record();
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames, 30000));
    stop();
    const auto all = recording(again);
    ASSERT_EQ(all.size(), 32u);
    for (unsigned c = 0; c < 32; ++c) expectWholeTrack(all[c], c, 0);
}

// The interface comes back with 16 channels while a recording runs: its files
// end at the change with what was captured before it, and the armed inputs that
// the 16 have go on in new files under the next name, from the interface's next
// frame on, so no file holds another input's audio and no frame is lost.
TEST_F(RecordingFaults, AChannelCountChangeEndsTheFilesAndTheRecordingGoesOnInNewOnes) {
    ASSERT_NO_FATAL_FAILURE(startService(4));
    const unsigned armed[] = {1, 20};
    for (unsigned c : armed) command("rec_toggle_" + std::to_string(c));
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 20 * kBlock, 30000));

    const std::size_t from = svc->lines().size();
    // Unplugged for a moment: an overrun would be recovered in place.
    vif.set("capture.channels", "16");
    vif.set("capture.unplug", "300");
    ASSERT_TRUE(svc->waitForLine("Samples Lost!!! -19 ", 10000, from));
    ASSERT_TRUE(svc->waitForLine("open record files ", 10000, from));
    const long opened = svc->findLine("open record files ", from);
    const std::string line = svc->lines()[static_cast<std::size_t>(opened)];
    const std::string next = line.substr(18, line.size() - 18 - 6);
    EXPECT_NE(next, prefix);
    const long closed = svc->findLine("Close Rec File write", from);
    EXPECT_GE(closed, 0);
    EXPECT_LT(closed, opened);
    // The status names the new files, and goes on counting the take.
    auto name = [](const std::vector<std::uint8_t>& r) {
        return std::string(reinterpret_cast<const char*>(&r[128]));
    };
    ASSERT_TRUE(waitUntil([&] { return name(status()) == next; }, 10000));
    const std::uint32_t at_change = rectime(status());
    EXPECT_GE(at_change, kHalfFrames + 20 * kBlock);
    ASSERT_TRUE(recordedAtLeast(at_change + kHalfFrames + 10 * kBlock, 30000));
    EXPECT_EQ(status()[31], 2);
    stop();

    // Before the change: both inputs, ending with the failed read's silent
    // block and the time the interface was away.
    const auto before = recording(prefix);
    ASSERT_EQ(before.size(), 2u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        expectWholeTrack(before[i], armed[i], 1, awayBlocks(1, 0));
        EXPECT_EQ(before[i].data, before[0].data);
        EXPECT_GE(before[i].data, 3 * (kHalfFrames + 20 * kBlock));
    }
    ASSERT_GE(before[0].frame.size(), 2 * kBlock);
    EXPECT_TRUE(before[0].silent.back());
    // After it: input 2 alone (input 21 is beyond the 16), from the frame after
    // the last one captured before the change.
    const auto after = recording(next);
    ASSERT_EQ(after.size(), 1u);
    expectWholeTrack(after[0], 1, 0);
    ASSERT_FALSE(after[0].frame.empty());
    std::size_t last = before[0].frame.size() - 1;
    while (last > 0 && before[0].silent[last]) --last;
    EXPECT_EQ(after[0].frame.front(), vif::patternFrameAfter(before[0].frame[last], 1));
}

// The disk under /mnt/hdd replaced by one of tmpfs_size bytes, or the track
// directory taken away; restored at the end of each test.
class DiskFaults : public RecordingFaults {
  protected:
    void TearDown() override { restoreDisk(); }
    // Ends the service, which lets go of its files, and puts back an empty
    // track directory on the sandbox's own /mnt.
    void restoreDisk() {
        svc.reset();
        restoreTrackDisk();
    }
    void smallDisk(const std::string& size) {
        ASSERT_EQ(::mount("quorvel-small-hdd", "/mnt/hdd", "tmpfs", 0, ("size=" + size).c_str()),
                  0);
        ASSERT_TRUE(fs::create_directory(kTrackDir));
    }
    static std::int32_t freeSpace(const std::vector<std::uint8_t>& r) {
        return static_cast<std::int32_t>(le32(&r[100]));
    }
};

// Fills the file system holding dir to the last byte with one file.
void fillUp(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(4096, '\x55');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
}

TEST_F(DiskFaults, AFullDiskIsReportedAtOnceAndTheTakeGoesOnAlignedWhenRoomReturns) {
    // Room for about 2 s of four inputs once 2 MiB of it are taken.
    ASSERT_NO_FATAL_FAILURE(smallDisk("6m"));
    const std::string filler = "/mnt/hdd/filler";
    test::writeFile(filler, std::string(2 << 20, 'x'));
    ASSERT_NO_FATAL_FAILURE(startService(4));
    for (int c = 0; c < 4; ++c) command("rec_toggle_" + std::to_string(c));
    const std::string prefix = record();

    // One line when the writes fail; the status says so at once, and the
    // recording goes on.
    ASSERT_TRUE(waitUntil([&] { return svc->countLines("write error: ", 0) == 1; }, 30000));
    EXPECT_NE(svc->lines()[svc->findLine("write error: ")].find("No space left on device"),
              std::string::npos);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto r = status();
            return freeSpace(r) == 0 && r[96] > 0;
        },
        3000));
    const std::uint32_t full_at = rectime(status());
    ASSERT_TRUE(recordedAtLeast(full_at + kHalfFrames, 30000));
    EXPECT_EQ(status()[31], 2);

    // Room again: the files go on.
    const std::size_t from = svc->lines().size();
    fs::remove(filler);
    ASSERT_TRUE(svc->waitForLine("recordfiles written again", 30000, from));
    stop();
    EXPECT_GE(svc->findLine("Rec loss: "), 0);

    // Every file the same length, true to its header, with silence where the
    // frames found no room and the interface's frames in their places around it.
    auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 4u);
    for (unsigned c = 0; c < 4; ++c) {
        const Track& t = tracks[c];
        expectWholeTrack(t, c, 1, 1 << 20, true);
        EXPECT_EQ(t.data, tracks[0].data);
        EXPECT_EQ(t.frame.front(), tracks[0].frame.front());
        // A common reader agrees.
        const auto info =
            test::vif::runCommand({"soxi", "-s", std::string(kTrackDir) + "/" + t.name}, "/tmp");
        EXPECT_EQ(info.exit_code, 0) << info.err;
    }

    // A recording started on a full disk: no file can hold even its header,
    // so none is left; the recording runs without files.
    fillUp(filler);
    const std::size_t on_full_from = svc->lines().size();
    const std::string on_full = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 8 * kBlock, 30000));
    stop();
    EXPECT_TRUE(recording(on_full).empty());
    for (int c = 0; c < 4; ++c)
        EXPECT_GE(svc->findLine("recordfile " + std::to_string(c) + " open error", on_full_from), 0)
            << c;

    // Room again: the next recording writes as usual.
    fs::remove(filler);
    for (const Track& t : tracks) fs::remove(std::string(kTrackDir) + "/" + t.name);
    const std::string next = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 8 * kBlock, 30000));
    stop();
    tracks = recording(next);
    ASSERT_EQ(tracks.size(), 4u);
    for (unsigned c = 0; c < 4; ++c) expectWholeTrack(tracks[c], c, 0);
    ASSERT_TRUE(waitUntil([&] { return freeSpace(status()) > 0; }, 30000));
}

// The track directory cannot take files: each armed input reports its open
// error, the recording runs without files and stops as usual; once the
// directory is back, recordings work again.
struct TrackDirFault {
    const char* label;
    void (*make)();
};

class TrackDirectoryFaults : public DiskFaults,
                             public ::testing::WithParamInterface<TrackDirFault> {};

TEST_P(TrackDirectoryFaults, ARecordingWithoutFilesAndAPlaybackWithoutAList) {
    ASSERT_NO_FATAL_FAILURE(GetParam().make());
    ASSERT_NO_FATAL_FAILURE(startService(4));
    ASSERT_TRUE(svc->waitForLine("PlayFileRead main loop", 10000));
    command("rec_toggle_0");
    command("rec_toggle_5");
    std::size_t from = svc->lines().size();
    command("rec_record");
    ASSERT_TRUE(svc->waitForLine("recordfile 5 open error", 5000, from));
    EXPECT_GE(svc->findLine("recordfile 0 open error", from), 0);
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 8 * kBlock, 30000));
    EXPECT_EQ(status()[31], 2);
    stop();
    EXPECT_EQ(rectime(status()), 0u);

    // Nothing to play: the playback runs silent until it is stopped.
    command("rec_play");
    EXPECT_TRUE(waitUntil([&] { return status()[31] == 1; }, 3000));
    command("rec_stop");
    EXPECT_TRUE(waitUntil([&] { return status()[31] == 0; }, 3000));
    EXPECT_EQ(svc->waitExit(0), -1);

    // The directory is back, and a new service records into it.
    restoreDisk();
    ASSERT_NO_FATAL_FAILURE(startService(4));
    command("rec_toggle_0");
    from = svc->lines().size();
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames + 8 * kBlock, 30000));
    stop();
    EXPECT_LT(svc->findLine("open error", from), 0);
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 1u);
    expectWholeTrack(tracks[0], 0, 0);
}

void trackDirMissing() {
    fs::remove_all(kTrackDir);
}
void trackDirIsAFile() {
    fs::remove_all(kTrackDir);
    test::writeFile(kTrackDir, "not a directory");
}
void trackDirReadOnly() {
    ASSERT_EQ(::mount("quorvel-ro-tracks", kTrackDir, "tmpfs", MS_RDONLY, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, TrackDirectoryFaults,
                         ::testing::Values(TrackDirFault{"missing", trackDirMissing},
                                           TrackDirFault{"a_file", trackDirIsAFile},
                                           TrackDirFault{"read_only", trackDirReadOnly}),
                         test::vif::CaseLabel{});

}  // namespace
}  // namespace quorvel::e2e
