// What a prepared USB stick can do to the service, on the virtual interface:
// FIFOs and links to FIFOs named like media files (one of them leading to the
// update FIFO) stall nothing while a recording runs; links out of the stick
// reach nothing beyond it; WAV headers of implausible formats are refused; an
// MP3 behind a tag of 200 MiB costs no memory and lists its own length; a
// stick that serves its files slowly holds up no reply and no command; and
// the files common tools write (sox's EXTENSIBLE 24-bit files, ffmpeg's LIST
// chunk, mono WAV and MP3 files) play with their content and length.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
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

// 3.5 s of a tone at 44.1 kHz as an MP3 without an info frame, so that its
// length is estimated from its size; scratch names the files made on the way.
std::string toneMp3(const std::string& scratch) {
    std::vector<std::int32_t> tone;
    for (int i = 0; i < 44100 * 7 / 2; ++i) {
        const auto v = static_cast<std::int32_t>(10000 * std::sin(2 * M_PI * 440 * i / 44100.0));
        tone.push_back(v + (v >= 0 ? 2000 : -2000));  // never silent for long
        tone.push_back(v + (v >= 0 ? 2000 : -2000));
    }
    test::writeWav(scratch + ".wav", 44100, 16, tone);
    EXPECT_TRUE(test::encodeMp3(scratch + ".wav", scratch + ".mp3", 192, false));
    return test::readFile(scratch + ".mp3");
}
constexpr std::uint64_t kHugeTag = 200u << 20;

// The tag used to be read whole into memory (the peak went from 38 to
// 293 MiB with a tag of 256 MiB), and counted as audio: 3.5 s listed as 2:25:36.
TEST_F(HostileStick, AnMp3BehindAHugeTagListsItsOwnLengthWithinTheMemoryBudget) {
    if (std::system("command -v lame >/dev/null") != 0) GTEST_SKIP() << "lame makes the MP3";
    setUpInterface(kPlaySpeed);
    // A hole in the stick's file system: the tag takes no memory of the machine.
    test::writeTaggedMp3(kStick + "/huge-tag.mp3", toneMp3(control.file("tone")), kHugeTag);
    test::writeWav(kStick + "/z-ok.wav", 48000, 16, stereoSamples());
    startService();

    ASSERT_NO_FATAL_FAILURE(relist(2));
    EXPECT_EQ(pagedList(),
              (std::vector<Entry>{{"huge-tag.mp3", 3, 3 * 48000}, {"z-ok.wav", 2, 48000}}));
    playTheList();
    const long peak = peakResidentKiB(svc->pid());
    std::printf("peak resident memory: %ld KiB (budget %ld KiB)\n", peak, kPeakBudgetKiB);
    if (kResidentIsTheServices) {
        EXPECT_LE(peak, kPeakBudgetKiB);
    }
    // Both play: the MP3's 3.5 s at 48 kHz (give or take its encoder padding),
    // then the WAV file.
    const std::vector<Segment> seg = sounding(played());
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_NEAR(static_cast<double>(seg[0].frames), 3.5 * 48000, 2400.0);
    EXPECT_EQ(seg[1].frames, static_cast<std::size_t>(kFrames));
}

// Replies to the app as they arrive, each with its time.
struct TimedReply {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
};

// A stick that answers every read of a file 400 ms late: each length takes
// seconds to measure (the MP3 behind its tag, read whole, would take hours),
// and the control loop used to wait for each. Now the replies keep their pace
// and a command is applied at once, while the lengths come as they are
// measured; a folder entered meanwhile gets none of the other folder's lengths.
TEST_F(HostileStick, ASlowStickHoldsUpNoReplyAndNoCommand) {
    if (std::system("command -v lame >/dev/null") != 0) GTEST_SKIP() << "lame makes the MP3";
    setUpInterface(kPlaySpeed);
    const std::string backing = "/tmp/slow-stick";
    std::filesystem::remove_all(backing);
    ASSERT_TRUE(std::filesystem::create_directories(backing + "/b"));
    test::writeTaggedMp3(backing + "/huge-tag.mp3", toneMp3(control.file("tone")), kHugeTag);
    test::writeWav(backing + "/slow.wav", 48000, 16, stereoSamples());
    test::writeWav(backing + "/b/a.wav", 48000, 16, stereoSamples());
    std::vector<std::int32_t> two_seconds = stereoSamples();
    two_seconds.insert(two_seconds.end(), two_seconds.begin(), two_seconds.end());
    test::writeWav(backing + "/b/c.wav", 48000, 16, two_seconds);  // 2.4 s
    SlowStick stick(backing, kStick, 400);
    ASSERT_TRUE(stick.mounted());
    startService();

    std::vector<TimedReply> replies;
    using Clock = std::chrono::steady_clock;
    // Takes the replies that come (the service sends about five a second to
    // the app) until the paged list shows every entry of `want`, at most
    // timeout_s; true when it did.
    auto collectUntil = [&](const std::vector<Entry>& want, int timeout_s) {
        std::map<int, Entry> seen;
        const auto until = Clock::now() + std::chrono::seconds(timeout_s);
        while (Clock::now() < until) {
            std::vector<std::uint8_t> r = app.receive(200);
            if (r.size() != 512) continue;
            replies.push_back({Clock::now(), r});
            const int counter = signedByte(r[127]);
            if (counter >= 0)
                seen[counter] = {reinterpret_cast<const char*>(r.data() + 256), r[511],
                                 u32(r, 506)};
            std::vector<Entry> now;
            now.reserve(seen.size());
            for (const auto& [i, e] : seen) now.push_back(e);
            if (now == want) return true;
        }
        return false;
    };
    status("play_getlist");
    // The probe is busy with the MP3 (asked for when the entry before it went
    // out), which still goes out without its length.
    ASSERT_TRUE(waitForStatus(
        [](const auto& r) { return r[127] == 1 && r[511] == 1 && r[256] == 'h'; }, 20000));
    // A command is applied at once.
    const auto sent = Clock::now();
    EXPECT_EQ(status("listen_L_3")[6], 3);
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
    // Into folder b while the MP3 is measured.
    const std::size_t from = svc->lines().size();
    status("play_open_0");
    ASSERT_TRUE(svc->waitForLine("playlistlength 2", 20000, from));
    EXPECT_TRUE(collectUntil({{"a.wav", 2, 48000}, {"c.wav", 2, 2 * 48000}}, 90));
    status("play_listup");
    EXPECT_TRUE(
        collectUntil({{"b", 0, 0}, {"huge-tag.mp3", 3, 3 * 48000}, {"slow.wav", 2, 48000}}, 90));

    ASSERT_GT(replies.size(), 10u);
    auto longest = Clock::duration::zero();
    for (std::size_t i = 1; i < replies.size(); ++i)
        longest = std::max(longest, replies[i].at - replies[i - 1].at);
    std::printf("%zu replies, the longest gap %lld ms\n", replies.size(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    // About 200 ms apart; a loaded machine may stretch one.
    EXPECT_LT(longest, std::chrono::milliseconds(1500));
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
    mono.reserve(kFrames);
    for (int i = 0; i < kFrames; ++i) mono.push_back(leftAt(i));
    test::writeWav(kStick + "/c-mono.wav", 48000, 16, mono, 1);
    std::vector<std::int32_t> tone;
    tone.reserve(52920);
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
