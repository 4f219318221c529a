// What a prepared USB stick can do to the service, on the virtual interface:
// FIFOs and links to FIFOs named like media files (one of them leading to the
// update FIFO) stall nothing while a recording runs; links out of the stick
// reach nothing beyond it; WAV headers of implausible formats are refused; and
// the files common tools write (sox's EXTENSIBLE 24-bit files, ffmpeg's LIST
// chunk, mono WAV and MP3 files) play with their content and length.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_player_fixture.h"
#include "harness.h"
#include "support/audio_files.h"
#include "support/special_files.h"

namespace quorvel::e2e {
namespace {

class HostileStick : public FilePlayerE2E {
  protected:
    // Asks for the list again and waits until it has been read with `length` entries.
    void relist(int length) {
        const std::size_t from = svc->lines().size();
        status("play_getlist");
        ASSERT_TRUE(svc->waitForLine("playlistlength " + std::to_string(length), 20000, from));
    }
    // Opens the first entry and waits until the player has passed the last one.
    void playTheList() {
        status("play_L_4");
        status("play_R_5");
        status("play_open_0");
        ASSERT_TRUE(waitForStatus([](const auto& r) { return r[30] == 0; }, 60000));
    }
    // The line after the first one holding text.
    std::string lineAfter(const std::string& text) {
        const long at = svc->findLine(text);
        const std::vector<std::string> lines = svc->lines();
        if (at < 0 || static_cast<std::size_t>(at) + 1 >= lines.size()) return "";
        return lines[static_cast<std::size_t>(at) + 1];
    }
};

// 1.2 s at 48 kHz of samples that never reach zero, different on each side.
constexpr int kFrames = 57600;
std::int32_t leftAt(int i) {
    return 3000 + (i * 13) % 5000;
}
std::int32_t rightAt(int i) {
    return -(2000 + (i * 29) % 7000);
}
std::vector<std::int32_t> stereoSamples() {
    std::vector<std::int32_t> s;
    for (int i = 0; i < kFrames; ++i) {
        s.push_back(leftAt(i));
        s.push_back(rightAt(i));
    }
    return s;
}

TEST_F(HostileStick, FifosNamedLikeMediaFilesStallNothingWhileARecordingRuns) {
    setUpInterface(kPlaySpeed);
    ASSERT_TRUE(test::makeFifo(kStick + "/fifo.mp3"));
    ASSERT_TRUE(test::makeFifo(kStick + "/fifo.wav"));
    ASSERT_TRUE(test::makeSymlink("fifo.mp3", kStick + "/link-fifo.mp3"));
    ASSERT_TRUE(test::makeSymlink(kStick + "/fifo.wav", kStick + "/link-fifo.wav"));
    // The service's own update FIFO, which no writer holds open: a link to it
    // leads out of the stick and is not listed.
    const std::string update_fifo = "/tmp/fifo-quorvel-update";
    ASSERT_TRUE(test::makeSymlink(update_fifo, kStick + "/link-update.wav"));
    test::writeWav(kStick + "/swap.wav", 48000, 16, stereoSamples());
    test::writeWav(kStick + "/z-ok.wav", 48000, 16, stereoSamples());
    startService();
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 20000));
    const test::FifoWatchdog watchdog({kStick + "/fifo.mp3", kStick + "/fifo.wav", update_fifo});

    status("rec_select");
    std::size_t from = svc->lines().size();
    status("rec_record");
    ASSERT_TRUE(svc->waitForLine("open record files ", 10000, from));
    const std::uint32_t recorded_before = u32(status(), 120);

    // Listed, the probe trying each: every reply comes.
    ASSERT_NO_FATAL_FAILURE(relist(6));
    EXPECT_EQ(pagedList(), (std::vector<Entry>{{"fifo.mp3", 1, 0},
                                               {"fifo.wav", 1, 0},
                                               {"link-fifo.mp3", 1, 0},
                                               {"link-fifo.wav", 1, 0},
                                               {"swap.wav", 2, 48000},
                                               {"z-ok.wav", 2, 48000}}));
    EXPECT_EQ(lineAfter("Get length wav: " + kStick + "/fifo.wav"), "mp3playfile 32 open error");
    EXPECT_EQ(lineAfter("Get length wav: " + kStick + "/link-fifo.wav"),
              "mp3playfile 32 open error");
    EXPECT_GE(svc->findLine("Cannot open " + kStick + "/link-fifo.mp3: "), 0);

    // A listed file that has become a link to the update FIFO since.
    ASSERT_EQ(::unlink((kStick + "/swap.wav").c_str()), 0);
    ASSERT_TRUE(test::makeSymlink(update_fifo, kStick + "/swap.wav"));

    // Opened, one after another: each fails as a missing file would, and the
    // list plays on to the file that can be played.
    playTheList();
    EXPECT_GE(svc->findLine("Cannot open " + kStick + "/fifo.mp3: "), 0);
    EXPECT_EQ(lineAfter("Open wav: " + kStick + "/fifo.wav"), "mp3playfile 1 open error");
    EXPECT_GE(svc->findLine("Cannot open " + kStick + "/link-fifo.mp3: "), 0);
    EXPECT_EQ(lineAfter("Open wav: " + kStick + "/link-fifo.wav"), "mp3playfile 3 open error");
    EXPECT_EQ(lineAfter("Open wav: " + kStick + "/swap.wav"), "mp3playfile 4 open error");
    const std::vector<Segment> seg = sounding(played());
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0].frames, static_cast<std::size_t>(kFrames));

    // The recording went on all along, and stops when asked.
    EXPECT_GT(u32(status(), 120), recorded_before);
    EXPECT_EQ(status()[31], 2);
    from = svc->lines().size();
    status("rec_stop");
    EXPECT_TRUE(svc->waitForLine("Close Rec File write", 10000, from));
    EXPECT_EQ(svc->findLine("link-update.wav"), -1);
    EXPECT_FALSE(watchdog.fired()) << "the service waited on a FIFO";
}

TEST_F(HostileStick, LinksOutOfTheStickReachNothingBeyondIt) {
    setUpInterface(kPlaySpeed);
    const std::string outside = "/mnt/outside";
    std::filesystem::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outside + "/folder").c_str(), 0755), 0);
    test::writeWav(outside + "/secret.wav", 48000, 16, stereoSamples());
    ASSERT_EQ(::mkdir((kStick + "/Live").c_str(), 0755), 0);
    test::writeWav(kStick + "/Live/inside.wav", 48000, 16, stereoSamples());
    for (const auto& [target, link] : {std::pair<std::string, std::string>{"/etc", "etc"},
                                       {outside, "outside"},
                                       {"..", "up"},
                                       {"Live", "inner"},
                                       {outside + "/secret.wav", "secret.wav"},
                                       {"../../mnt/outside/secret.wav", "relative.wav"},
                                       {"Live/inside.wav", "alias.wav"}})
        ASSERT_TRUE(test::makeSymlink(target, kStick + "/" + link)) << link;
    startService();

    ASSERT_NO_FATAL_FAILURE(relist(3));
    EXPECT_EQ(pagedList(),
              (std::vector<Entry>{{"Live", 0, 0}, {"inner", 0, 0}, {"alias.wav", 2, 48000}}));

    // A link within the stick is a folder like any other, and its file plays.
    const std::size_t from = svc->lines().size();
    status("play_open_1");
    ASSERT_TRUE(svc->waitForLine(kStick + "/inner", 20000, from));
    ASSERT_TRUE(svc->waitForLine("playlistlength 1", 20000, from));
    EXPECT_EQ(pagedList(), (std::vector<Entry>{{"inside.wav", 2, 48000}}));
    playTheList();
    const std::vector<std::int32_t> s = played();
    const std::vector<Segment> seg = sounding(s);
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0].frames, static_cast<std::size_t>(kFrames));
    EXPECT_EQ(svc->findLine("secret.wav"), -1);
    EXPECT_EQ(svc->findLine("passwd"), -1);
}

TEST_F(HostileStick, ImplausibleWavFormatsAreRefused) {
    setUpInterface(kPlaySpeed);
    // Near full scale: what a rate of 0 held on the outputs for ever.
    const std::vector<std::int32_t> loud(2 * 48000, 30000);
    for (const auto& [name, rate] : {std::pair<std::string, std::uint32_t>{"a-rate0.wav", 0},
                                     {"b-rate1.wav", 1},
                                     {"c-rate10MHz.wav", 10000000}})
        test::writeWav(kStick + "/" + name, rate, 16, loud);
    test::writeWav(kStick + "/d-ok.wav", 48000, 16, stereoSamples());
    startService();

    ASSERT_NO_FATAL_FAILURE(relist(4));
    EXPECT_EQ(pagedList(), (std::vector<Entry>{{"a-rate0.wav", 2, 0},
                                               {"b-rate1.wav", 2, 0},
                                               {"c-rate10MHz.wav", 2, 0},
                                               {"d-ok.wav", 2, 48000}}));
    playTheList();
    for (const char* name : {"a-rate0.wav", "b-rate1.wav", "c-rate10MHz.wav"})
        EXPECT_NE(lineAfter("Open wav: " + kStick + "/" + name).find(" open error"),
                  std::string::npos)
            << name;
    const std::vector<Segment> seg = sounding(played());
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0].frames, static_cast<std::size_t>(kFrames));
}

// The file as sox writes it when asked for 24 bits (WAVE_FORMAT_EXTENSIBLE and
// a fact chunk), from a 16-bit file of the samples.
bool soxTo24Bit(const std::string& from, const std::string& to) {
    const std::string cmd = "sox -V1 " + from + " -b 24 -e signed-integer " + to;
    return std::system(cmd.c_str()) == 0;
}

TEST_F(HostileStick, FilesAsCommonToolsWriteThemPlayWithTheirContentAndLength) {
    if (std::system("command -v sox >/dev/null && command -v lame >/dev/null") != 0)
        GTEST_SKIP() << "sox and lame make the files";
    setUpInterface(kPlaySpeed);
    const std::vector<std::int32_t> samples = stereoSamples();
    test::writeWav(control.file("plain.wav"), 48000, 16, samples);
    ASSERT_TRUE(soxTo24Bit(control.file("plain.wav"), kStick + "/a-sox24.wav"));
    ASSERT_EQ(test::readFile(kStick + "/a-sox24.wav").substr(20, 2), std::string("\xfe\xff", 2))
        << "sox wrote no EXTENSIBLE header";
    // ffmpeg's: an odd-sized LIST chunk naming the encoder between fmt and data.
    test::writeFile(
        kStick + "/b-ffmpeg.wav",
        test::riffWave(test::fmtChunk(1, 2, 48000, 16) +
                       test::riffChunk("LIST", std::string("INFOISFT\x0d\0\0\0Lavf60.3.100", 24)) +
                       test::riffChunk("data", test::pcm16(samples))));
    std::vector<std::int32_t> mono;
    for (int i = 0; i < kFrames; ++i) mono.push_back(leftAt(i));
    test::writeWav(kStick + "/c-mono.wav", 48000, 16, mono, 1);
    std::vector<std::int32_t> tone;
    for (int i = 0; i < 52920; ++i)
        tone.push_back(static_cast<std::int32_t>(12000 * std::sin(2 * M_PI * 440 * i / 44100.0)));
    test::writeWav(control.file("mono44.wav"), 44100, 16, tone, 1);
    ASSERT_TRUE(test::encodeMp3(control.file("mono44.wav"), kStick + "/d-mono.mp3", 128));
    startService();

    ASSERT_NO_FATAL_FAILURE(relist(4));
    // 1.2 s each: one whole second at the device rate.
    EXPECT_EQ(pagedList(), (std::vector<Entry>{{"a-sox24.wav", 2, 48000},
                                               {"b-ffmpeg.wav", 2, 48000},
                                               {"c-mono.wav", 2, 48000},
                                               {"d-mono.mp3", 3, 48000}}));
    playTheList();
    const std::vector<std::int32_t> s = played();
    EXPECT_TRUE(silentElsewhere(s));
    const std::vector<Segment> seg = sounding(s);
    ASSERT_EQ(seg.size(), 4u);
    // The WAV files at the device rate: every frame, once, in order.
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(seg[f].frames, static_cast<std::size_t>(kFrames));
        for (int j = 0; j < kFrames; ++j) {
            const std::int32_t left = leftAt(j) * 65536;
            const std::int32_t right = f == 2 ? left : rightAt(j) * 65536;
            ASSERT_EQ(at(s, seg[f].first + j, kLeft), left) << "frame " << j;
            ASSERT_EQ(at(s, seg[f].first + j, kRight), right) << "frame " << j;
        }
    }
    // The mono MP3: 1.2 s at the device rate (not half of it), the same on both sides.
    EXPECT_NEAR(static_cast<double>(seg[3].frames), 57600.0, 1200.0);
    double energy = 0;
    for (std::size_t j = 0; j < seg[3].frames; ++j) {
        const std::int32_t l = at(s, seg[3].first + j, kLeft);
        ASSERT_EQ(at(s, seg[3].first + j, kRight), l) << "frame " << j;
        energy += std::pow(l / 65536.0, 2);
    }
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(seg[3].frames)), 12000 / std::sqrt(2.0),
                900);
}

}  // namespace
}  // namespace quorvel::e2e
