// The file player as the app meets it, on the virtual interface: the stick at
// /media/usb0 browsed through the status paging, WAV and MP3 files played into
// two chosen outputs at the device rate (checked in what the interface
// played), cue and play, playing through the list, and stop.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_player_fixture.h"
#include "harness.h"
#include "support/audio_files.h"

namespace quorvel::e2e {
namespace {

// 1.2 s of a 16-bit 44.1 kHz tone pair that never reaches zero.
double cdLeft(double i) {
    return 8000 + 4000 * std::sin(2 * M_PI * 100 * i / 44100);
}
double cdRight(double i) {
    return -(6000 + 3000 * std::sin(2 * M_PI * 150 * i / 44100));
}
constexpr int kCdFrames = 52920;
// 1.2 s of 24-bit 48 kHz ramps that never reach zero.
std::int32_t hiLeft(int i) {
    return 300000 + (i * 37) % 100000;
}
std::int32_t hiRight(int i) {
    return -(400000 + (i * 53) % 100000);
}
constexpr int kHiFrames = 57600;

void writeCdWav(const std::string& path) {
    std::vector<std::int32_t> left, right;
    for (int i = 0; i < kCdFrames; ++i) {
        left.push_back(static_cast<std::int32_t>(std::lround(cdLeft(i))));
        right.push_back(static_cast<std::int32_t>(std::lround(cdRight(i))));
    }
    test::writeWav(path, 44100, 16, test::stereo(left, right));
}

void writeHiWav(const std::string& path) {
    std::vector<std::int32_t> left, right;
    for (int i = 0; i < kHiFrames; ++i) {
        left.push_back(hiLeft(i));
        right.push_back(hiRight(i));
    }
    test::writeWav(path, 48000, 24, test::stereo(left, right));
}

// 1.2 s at 44.1 kHz: 1 kHz on the left, 500 Hz at half the level on the right.
bool writeMp3(const std::string& path, const std::string& scratch) {
    std::vector<std::int32_t> left, right;
    for (int i = 0; i < kCdFrames; ++i) {
        left.push_back(static_cast<std::int32_t>(12000 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
        right.push_back(static_cast<std::int32_t>(6000 * std::sin(2 * M_PI * 500 * i / 44100.0)));
    }
    test::writeWav(scratch, 44100, 16, test::stereo(left, right));
    return test::encodeMp3(scratch, path);
}

TEST_F(FilePlayerE2E, BrowsesTheStickThroughTheStatusPaging) {
    setUpInterface(8);
    ASSERT_EQ(::mkdir((kStick + "/Live").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((kStick + "/.hidden").c_str(), 0755), 0);
    writeCdWav(kStick + "/Live/inner.wav");
    writeCdWav(kStick + "/a16.wav");
    ASSERT_TRUE(writeMp3(kStick + "/b.mp3", control.file("b.wav")));
    test::writeFile(kStick + "/notes.txt", "not audio");
    startService();

    std::size_t from = svc->lines().size();
    status("play_getlist");
    ASSERT_TRUE(svc->waitForLine("playlistlength 3", 20000, from));
    // Whole seconds of each file, in frames at the device rate.
    EXPECT_EQ(pagedList(),
              (std::vector<Entry>{{"Live", 0, 0}, {"a16.wav", 2, 48000}, {"b.mp3", 3, 48000}}));

    from = svc->lines().size();
    status("play_open_0");
    ASSERT_TRUE(svc->waitForLine(kStick + "/Live", 20000, from));
    ASSERT_TRUE(svc->waitForLine("playlistlength 1", 20000, from));
    EXPECT_EQ(pagedList(), (std::vector<Entry>{{"inner.wav", 2, 48000}}));
    EXPECT_EQ(status()[30], 0);

    from = svc->lines().size();
    status("play_listup");
    ASSERT_TRUE(svc->waitForLine("playlistlength 3", 20000, from));
    EXPECT_EQ(pagedList().size(), 3u);
}

TEST_F(FilePlayerE2E, PlaysEachFormatIntoTheChosenOutputsThroughTheList) {
    setUpInterface(kPlaySpeed);
    writeCdWav(kStick + "/a16.wav");
    writeHiWav(kStick + "/b24.wav");
    ASSERT_TRUE(writeMp3(kStick + "/c.mp3", control.file("c.wav")));
    startService();

    status("play_L_4");
    status("play_R_5");
    EXPECT_TRUE(waitForStatus([](const auto& r) { return r[8] == kLeft && r[9] == kRight; }, 5000));
    status("play_open_0");
    ASSERT_TRUE(svc->waitForLine("Open mp3: " + kStick + "/c.mp3", 60000));
    ASSERT_TRUE(svc->waitForLine("Free mp3", 60000));
    ASSERT_TRUE(waitForPlaymode(0, 20000));  // after the last entry

    const std::vector<std::int32_t> s = played();
    EXPECT_TRUE(silentElsewhere(s));
    const std::vector<Segment> seg = sounding(s);
    ASSERT_EQ(seg.size(), 3u);

    // 44.1 kHz to 48 kHz: 1.2 s of output, each frame the linear interpolation
    // of the input at k * 44100 / 48000, within the fixed-point rounding and
    // the repeated frame (less than a tenth of a step of this tone).
    EXPECT_NEAR(static_cast<double>(seg[0].frames), 57600.0, 3.0);
    const double r_step = 44100.0 / 48000.0;
    for (std::size_t j = 0; j + 2 < seg[0].frames; ++j) {
        const double position = (static_cast<double>(j) + 1) * r_step - 1;
        ASSERT_NEAR(at(s, seg[0].first + j, kLeft) / 65536.0, cdLeft(std::max(position, 0.0)), 8.0)
            << "frame " << j;
        ASSERT_NEAR(at(s, seg[0].first + j, kRight) / 65536.0, cdRight(std::max(position, 0.0)),
                    8.0)
            << "frame " << j;
    }

    // 24-bit at the device rate: every input frame, truncated to 12 bits below the top.
    ASSERT_EQ(seg[1].frames, static_cast<std::size_t>(kHiFrames));
    for (int j = 0; j < kHiFrames; ++j) {
        ASSERT_EQ(at(s, seg[1].first + j, kLeft), hiLeft(j) * 256 / 4096 * 4096) << "frame " << j;
        ASSERT_EQ(at(s, seg[1].first + j, kRight), hiRight(j) * 256 / 4096 * 4096) << "frame " << j;
    }

    // The MP3: 1.2 s at the device rate, the 1 kHz tone left and the quieter
    // 500 Hz tone right.
    EXPECT_NEAR(static_cast<double>(seg[2].frames), 57600.0, 1200.0);
    double left_energy = 0, right_energy = 0;
    int crossings = 0;
    for (std::size_t j = 0; j < seg[2].frames; ++j) {
        const double l = at(s, seg[2].first + j, kLeft) / 65536.0;
        left_energy += l * l;
        const double rr = at(s, seg[2].first + j, kRight) / 65536.0;
        right_energy += rr * rr;
        if (j > 0 && (at(s, seg[2].first + j - 1, kLeft) < 0) != (l < 0)) ++crossings;
    }
    EXPECT_NEAR(std::sqrt(left_energy / seg[2].frames), 12000 / std::sqrt(2.0), 900);
    EXPECT_NEAR(std::sqrt(right_energy / seg[2].frames), 6000 / std::sqrt(2.0), 450);
    EXPECT_NEAR(crossings, 2400, 100);
}

TEST_F(FilePlayerE2E, CueHoldsTheFirstSoundUntilPlay) {
    setUpInterface(kPlaySpeed);
    constexpr int kQuiet = 12000, kLoud = 24000;
    std::vector<std::int32_t> left(kQuiet, 0), right(kQuiet, 0);
    for (int i = 0; i < kLoud; ++i) {
        left.push_back(5000 + i % 1000);
        right.push_back(-3000);
    }
    test::writeWav(kStick + "/cue.wav", 48000, 16, test::stereo(left, right));
    startService();

    status("play_L_4");
    status("play_R_5");
    status("play_cue");
    status("play_open_0");
    ASSERT_TRUE(waitForPlaymode(3, 20000));  // cued
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status()[30], 3);
    EXPECT_TRUE(sounding(played()).empty());  // held

    status("play_play");
    ASSERT_TRUE(svc->waitForLine("Free wav", 30000));
    ASSERT_TRUE(waitForPlaymode(0, 20000));
    const std::vector<std::int32_t> s = played();
    EXPECT_TRUE(silentElsewhere(s));
    const std::vector<Segment> seg = sounding(s);
    ASSERT_EQ(seg.size(), 1u);
    ASSERT_EQ(seg[0].frames, static_cast<std::size_t>(kLoud));  // from the first sound on
    for (int j = 0; j < kLoud; ++j) {
        ASSERT_EQ(at(s, seg[0].first + j, kLeft), (5000 + j % 1000) << 16) << "frame " << j;
        ASSERT_EQ(at(s, seg[0].first + j, kRight), -3000 * 65536) << "frame " << j;
    }
}

TEST_F(FilePlayerE2E, StopSilencesTheOutputAtOnce) {
    setUpInterface(kPlaySpeed);
    std::vector<std::int32_t> samples;
    for (int i = 0; i < 48000 * 10; ++i) {
        samples.push_back(1000 + i % 100);
        samples.push_back(1000);
    }
    test::writeWav(kStick + "/long.wav", 48000, 16, samples);
    startService();

    status("play_L_4");
    status("play_R_5");
    status("play_open_0");
    waitUntilSounding(30000);
    EXPECT_EQ(status()[30], 1);
    status("play_stop");
    ASSERT_TRUE(svc->waitForLine("Free wav", 20000));
    EXPECT_TRUE(waitForStatus([](const auto& r) { return r[30] == 0 && u32(r, 116) == 0; }, 20000));
    const std::size_t frames_at_stop = played().size() / kChannels;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::int32_t> s = played();
    ASSERT_GT(s.size() / kChannels, frames_at_stop + 4096);  // the interface went on
    const std::vector<Segment> seg = sounding(s);
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_LT(seg[0].frames, 48000u * 10);
    // Once stopped, what the engine had queued is dropped within a few blocks.
    EXPECT_LE(seg[0].first + seg[0].frames, frames_at_stop + 4 * 2048);
}

// 10 s of a 16-bit 48 kHz tone that never reaches zero.
void writeLongWav(const std::string& path) {
    std::vector<std::int32_t> samples;
    for (int i = 0; i < 48000 * 10; ++i) {
        samples.push_back(2000 + i % 100);
        samples.push_back(-2000);
    }
    test::writeWav(path, 48000, 16, samples);
}

// New outputs chosen while a file plays are heard at once, the device buffer
// included: what the player had queued ahead of the engine (5 s) moves to
// them, and the old outputs fall silent. The interface runs at real time here,
// so that its buffer delays as much as on the board.
TEST_F(FilePlayerE2E, NewOutputsAreHeardWithinAThirdOfASecond) {
    setUpInterface(1);
    writeLongWav(kStick + "/long.wav");
    startService();
    status("play_L_4");
    status("play_R_5");
    status("play_open_0");
    waitUntilSounding(30000);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the ring full ahead of the engine
    status("play_L_6");
    status("play_R_7");
    const std::size_t at_reply = played().size() / kChannels;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<std::int32_t> s = played();
    const std::size_t frames = s.size() / kChannels;
    const std::size_t heard_by = at_reply + 48000 * 35 / 100;
    ASSERT_GT(frames, heard_by + 4096);
    std::size_t old_sounding = 0, new_silent = 0;
    for (std::size_t f = heard_by; f < frames; ++f) {
        old_sounding += at(s, f, 4) != 0 || at(s, f, 5) != 0;
        new_silent += at(s, f, 6) == 0 || at(s, f, 7) == 0;
    }
    EXPECT_EQ(old_sounding, 0u) << "frames on outputs 5 and 6 from 0.35 s after the change";
    EXPECT_EQ(new_silent, 0u) << "frames missing on outputs 7 and 8 from 0.35 s after the change";
}

// A 16-bit 48 kHz file whose frames count: frame i holds i mod 32767 + 1 on the
// left and i / 32767 + 1 on the right, never zero.
constexpr int kCountingFrames = 48000 * 6;
void writeCountingWav(const std::string& path) {
    std::vector<std::int32_t> samples;
    for (int i = 0; i < kCountingFrames; ++i) {
        samples.push_back(i % 32767 + 1);
        samples.push_back(i / 32767 + 1);
    }
    test::writeWav(path, 48000, 16, samples);
}

// The file's frames the interface played, in order: at the device's own rate
// each output frame is the file's frame before it, in the top 16 bits.
std::vector<int> countedFrames(const std::vector<std::int32_t>& s) {
    std::vector<int> frames;
    for (std::size_t f = 0; (f + 1) * kChannels <= s.size(); ++f) {
        const int left = s[f * kChannels + kLeft] >> 16;
        const int right = s[f * kChannels + kRight] >> 16;
        if (left == 0 && right == 0) continue;
        frames.push_back((right - 1) * 32767 + left - 1);
    }
    return frames;
}

// A device fault while a file plays. An xrun, or a storm of them, is recovered
// in place; a device that is gone is closed and opened again every 3 s. Either
// way the file goes on from the frame it had reached: the interface gets every
// frame of it once, in order, and the file player keeps its place in the list.
struct DeviceFault {
    const char* label;
    const char* file;
    const char* contents;
    const char* underrun;
    int hold_ms;    // how long the fault stays before its file is removed
    int underruns;  // failed writes at least
    bool reopened;
};

// The counting file in the stick's folder Live, playing.
class CountingFile : public FilePlayerE2E {
  protected:
    void playIt() {
        setUpInterface(kPlaySpeed);
        ASSERT_EQ(::mkdir((kStick + "/Live").c_str(), 0755), 0);
        writeCountingWav(kStick + "/Live/counting.wav");
        startService();
        status("play_L_4");
        status("play_R_5");
        const std::size_t from = svc->lines().size();
        status("play_open_0");
        ASSERT_TRUE(svc->waitForLine("playlistlength 1", 20000, from));
        status("play_open_0");
        waitUntilSounding(30000);
        ASSERT_EQ(status()[30], 1);
    }
};

class FilePlayerFaults : public CountingFile, public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(FilePlayerFaults, TheFileGoesOnFromWhereItWas) {
    const DeviceFault& fault = GetParam();
    ASSERT_NO_FATAL_FAILURE(playIt());
    const std::size_t from = svc->lines().size();
    control.set(fault.file, fault.contents);
    ASSERT_TRUE(svc->waitForLine(fault.underrun, 10000, from));
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.hold_ms));
    control.remove(fault.file);
    ASSERT_TRUE(waitForPlaymode(0, 40000)) << "the file plays to its end";
    int underruns = 0;
    for (const std::string& line : svc->lines()) underruns += line == fault.underrun;
    EXPECT_GE(underruns, fault.underruns);
    EXPECT_EQ(svc->findLine("Play stream exit!", from) >= 0, fault.reopened);
    EXPECT_EQ(svc->findLine("Stop mp3 thread", from), -1) << "the file player went on";
    ASSERT_TRUE(svc->waitForLine("Free wav", 5000, from));
    const long freed = svc->findLine("Free wav", from);
    EXPECT_EQ(svc->findLine("Free wav", static_cast<std::size_t>(freed) + 1), -1)
        << "the file was opened once";
    EXPECT_EQ(openFilesBelow(svc->pid(), kStick), 0);

    const std::vector<std::int32_t> s = played();
    EXPECT_TRUE(silentElsewhere(s));
    ASSERT_EQ(sounding(s).size(), 1u);
    const std::vector<int> frames = countedFrames(s);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kCountingFrames));
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i], static_cast<int>(i)) << "every frame once, in order";
    // Still in the folder it was played from.
    EXPECT_EQ(pagedList(), (std::vector<Entry>{{"counting.wav", 2, 288000}}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FilePlayerFaults,
    ::testing::Values(DeviceFault{"xrun", "playback.xrun", "", "Play buffer underrun!!! -32", 0, 1,
                                  false},
                      // One every 100 ms for 2 s: 19 are due, a loaded machine may miss some.
                      DeviceFault{"xrun_storm", "playback.xrun_storm", "100 2000",
                                  "Play buffer underrun!!! -32", 2000, 6, false},
                      DeviceFault{"unplugged_1s", "playback.unplug", "1000",
                                  "Play buffer underrun!!! -19", 1000, 1, true},
                      DeviceFault{"unplugged_5s", "playback.unplug", "5000",
                                  "Play buffer underrun!!! -19", 5000, 1, true},
                      DeviceFault{"failing_1s", "playback.fail", "EIO",
                                  "Play buffer underrun!!! -5", 1000, 1, true}),
    test::vif::CaseLabel{});

// Gone for longer than 10 s: the file is stopped while the interface is still
// away, the status says so, and the file is closed.
TEST_F(CountingFile, AnInterfaceGoneLongerThanTenSecondsStopsTheFile) {
    ASSERT_NO_FATAL_FAILURE(playIt());
    const std::size_t from = svc->lines().size();
    control.set("playback.unplug", "14000");
    ASSERT_TRUE(svc->waitForLine("Play buffer underrun!!! -19", 10000, from));
    EXPECT_EQ(status()[30], 1) << "playing on while it may come back";
    ASSERT_TRUE(
        svc->waitForLine("Play stopped: the device has been gone for more than 10 s", 20000, from));
    EXPECT_TRUE(waitForPlaymode(0, 3000));
    ASSERT_TRUE(svc->waitForLine("Free wav", 5000, from));
    EXPECT_EQ(openFilesBelow(svc->pid(), kStick), 0);
    EXPECT_LT(svc->findLine("Play initialized", from), 0) << "still away";

    ASSERT_TRUE(svc->waitForLine("Play initialized", 15000, from));
    const std::size_t back = played().size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (played().size() < back + 20 * 2048 * kChannels &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::int32_t> s = played();
    ASSERT_EQ(sounding(s).size(), 1u);
    EXPECT_LT(countedFrames(s).size(), static_cast<std::size_t>(kCountingFrames));
    EXPECT_EQ(status()[30], 0);
}

// The stick pulled while a file plays: the open file loses its data (cut to
// nothing), the stick's files and then its mount point disappear. The file
// ends at once, the next entries fail to open and the player comes to rest;
// listings report the missing stick, and a stick put back is listed and played.
TEST_F(FilePlayerE2E, TheStickPulledWhileAFilePlays) {
    setUpInterface(kPlaySpeed);
    ASSERT_EQ(::mount("quorvel-stick", kStick.c_str(), "tmpfs", 0, "size=16m"), 0);
    writeLongWav(kStick + "/a.wav");
    ASSERT_TRUE(writeMp3(kStick + "/b.mp3", control.file("b.wav")));
    writeCdWav(kStick + "/c.wav");
    startService();
    status("play_L_4");
    status("play_R_5");
    status("play_open_0");
    waitUntilSounding(30000);
    ASSERT_EQ(status()[30], 1);

    const std::size_t from = svc->lines().size();
    ASSERT_EQ(::truncate((kStick + "/a.wav").c_str(), 0), 0);
    ASSERT_EQ(::umount2(kStick.c_str(), MNT_DETACH), 0);
    const std::size_t frames_at_pull = played().size() / kChannels;
    ASSERT_TRUE(svc->waitForLine("EOF", 10000, from));
    ASSERT_TRUE(svc->waitForLine("Cannot open " + kStick + "/b.mp3", 10000, from));
    ASSERT_TRUE(svc->waitForLine("mp3playfile 2 open error", 10000, from));
    ASSERT_TRUE(waitForPlaymode(0, 10000));
    EXPECT_EQ(openFilesBelow(svc->pid(), kStick), 0);
    std::vector<Segment> seg = sounding(played());
    ASSERT_EQ(seg.size(), 1u);
    // What the player had put into the play ring ahead of the engine still sounds.
    EXPECT_LE(seg[0].first + seg[0].frames, frames_at_pull + 130 * 2048);
    EXPECT_LT(seg[0].frames, 48000u * 10);

    // No stick at all: both scans fail and the list is empty.
    ASSERT_EQ(::rmdir(kStick.c_str()), 0);
    std::size_t at = svc->lines().size();
    status("play_getlist");
    ASSERT_TRUE(svc->waitForLine("playlistlength 0", 10000, at));
    EXPECT_GE(svc->findLine("Playfile DIR read error", at), 0);
    EXPECT_GE(svc->findLine("Playfile FILE read error", at), 0);
    status("play_open_0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status()[30], 0);

    // Put back.
    ASSERT_EQ(::mkdir(kStick.c_str(), 0755), 0);
    writeCdWav(kStick + "/c.wav");
    at = svc->lines().size();
    status("play_getlist");
    ASSERT_TRUE(svc->waitForLine("playlistlength 1", 10000, at));
    status("play_open_0");
    ASSERT_TRUE(svc->waitForLine("Free wav", 30000, at));
    ASSERT_TRUE(waitForPlaymode(0, 20000));
    seg = sounding(played());
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_NEAR(static_cast<double>(seg[1].frames), 57600.0, 3.0);
}

}  // namespace
}  // namespace quorvel::e2e
