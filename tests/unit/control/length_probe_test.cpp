#include "control/length_probe.h"

#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_files.h"
#include "support/fixture.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/wav_cases.h"

namespace quorvel {
namespace {

using test::Service;
using test::TempDir;

class LengthProbeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mpg123_init(); }

    void SetUp() override {
        svc.settings.media_root = dir.path();
        svc.state.path.writeString(0, kPathBytes, dir.path().c_str());
        svc.state.actualRate = 48000;
    }
    void addEntry(int i, const std::string& name, std::uint8_t kind) {
        const std::size_t base = static_cast<std::size_t>(i) * kPlayEntryBytes;
        svc.state.playfilelist.writeString(base, 250, name.c_str());
        svc.state.playfilelist.set(base + 255, kind);
        if (svc.state.playlistlength <= i) svc.state.playlistlength = i + 1;
    }
    // Measures entry as the probe thread does when asked; returns what it printed.
    std::string measure(int entry = 0) {
        if (!probe_) probe_ = std::make_unique<LengthProbe>(svc.ctx);
        ::testing::internal::CaptureStdout();
        probe_->measure(entry);
        return ::testing::internal::GetCapturedStdout();
    }
    std::uint8_t kind(int entry = 0) const {
        return svc.state.playfilelist.get(static_cast<std::size_t>(entry) * kPlayEntryBytes + 255);
    }
    std::uint32_t length(int entry = 0) const {
        return svc.state.playfilelist.getU32(static_cast<std::size_t>(entry) * kPlayEntryBytes +
                                             250);
    }

    Service svc;
    TempDir dir;
    std::unique_ptr<LengthProbe> probe_;
};

// A canonical header of 16-bit audio with the given data size, in a file that
// holds all of it (a sparse file: the audio is silence).
void wavFile(const std::string& path, std::uint32_t rate, int channels, std::uint32_t data_size) {
    test::writeFile(path, test::wavHeader(rate, 16, channels, data_size));
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(44 + std::uint64_t{data_size})), 0);
}

TEST_F(LengthProbeTest, WavFiles) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        int channels;
        std::uint32_t data_size;
        std::uint32_t length;
    } cases[] = {
        {"ten.wav", 44100, 2, 10 * 176400, 10 * 48000},
        {"ten_point_nine.wav", 44100, 2, 10 * 176400 + 176400 * 9 / 10, 10 * 48000},
        {"zero_rate.wav", 0, 2, 1000, 0},
        {"short.wav", 0, 0, 0, 0},  // 30 bytes, no header
        // 268,435 s: as many whole seconds as 32 bits hold at 48 kHz, never wrapped.
        {"longest.wav", 8000, 1, 0xFFFFFFFFu, 4294967295u / 48000 * 48000},
    };
    for (const auto& c : cases) {
        if (c.channels == 0)
            test::writeFile(dir.file(c.name), std::string(30, 'x'));
        else
            wavFile(dir.file(c.name), c.rate, c.channels, c.data_size);
        addEntry(0, c.name, 1);
        EXPECT_EQ(measure(), "Get length wav: " + dir.file(c.name) + "\nLength " +
                                 std::to_string(static_cast<int>(c.length)) + "\n");
        EXPECT_EQ(length(), c.length) << c.name;
        EXPECT_EQ(kind(), 2) << c.name;
        // Measured once: an entry that has its length is not measured again.
        EXPECT_EQ(measure(), "");
        ::unlink(dir.file(c.name).c_str());
    }
}

// The probe reads a file as the player plays it: the length of what plays, in
// whole seconds, and 0 for a file the player refuses.
TEST_F(LengthProbeTest, EveryKindOfWavFile) {
    for (const test::WavCase& c : test::wavCases(2.5)) {
        SCOPED_TRACE(c.what);
        test::writeFile(dir.file("f.wav"), c.bytes);
        addEntry(0, "f.wav", 1);
        const std::uint32_t expected = c.problem == WavProblem::kNone ? 2 * 48000 : 0;
        EXPECT_EQ(measure(), "Get length wav: " + dir.file("f.wav") + "\nLength " +
                                 std::to_string(expected) + "\n");
        EXPECT_EQ(length(), expected);
        EXPECT_EQ(kind(), 2);
    }
}

// Whatever a stick's entry is, the probe neither waits on it nor reads outside
// the stick: only a regular file within the media root is measured; anything
// else fails to open, as a missing file does, and is tried again when asked again.
TEST_F(LengthProbeTest, SpecialFilesAndLinks) {
    TempDir outside;
    const TempDir& stick = dir;
    ASSERT_EQ(::mkdir(stick.file("sub").c_str(), 0755), 0);
    wavFile(stick.file("sub/real.wav"), 44100, 2, 2 * 176400);
    wavFile(outside.file("real.wav"), 44100, 2, 2 * 176400);
    ASSERT_TRUE(test::makeFifo(stick.file("fifo")));
    ASSERT_TRUE(test::makeFifo(outside.file("fifo")));
    struct Case {
        std::string name;
        bool made;
        std::string line;  // after "Get length ...: path\n"
        std::uint8_t kind;
    } cases[] = {
        {"fifo.wav", test::makeFifo(stick.file("fifo.wav")), "mp3playfile 32 open error\n", 1},
        {"fifo.mp3", test::makeFifo(stick.file("fifo.mp3")), "Cannot open ", 1},
        {"to-fifo.wav", test::makeSymlink("fifo", stick.file("to-fifo.wav")),
         "mp3playfile 32 open error\n", 1},
        {"to-fifo.mp3", test::makeSymlink(stick.file("fifo"), stick.file("to-fifo.mp3")),
         "Cannot open ", 1},
        {"to-outer-fifo.mp3",
         test::makeSymlink(outside.file("fifo"), stick.file("to-outer-fifo.mp3")), "Cannot open ",
         1},
        {"socket.wav", test::makeSocket(stick.file("socket.wav")), "mp3playfile 32 open error\n",
         1},
        {"device.wav", test::makeDeviceNode(stick.file("device.wav")),
         "mp3playfile 32 open error\n", 1},
        {"outside.wav", test::makeSymlink(outside.file("real.wav"), stick.file("outside.wav")),
         "mp3playfile 32 open error\n", 1},
        {"up-and-out.wav",
         test::makeSymlink(
             "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/real.wav",
             stick.file("up-and-out.wav")),
         "mp3playfile 32 open error\n", 1},
        {"dangling.wav", test::makeSymlink("gone.wav", stick.file("dangling.wav")),
         "mp3playfile 32 open error\n", 1},
        {"inside.wav", test::makeSymlink("sub/real.wav", stick.file("inside.wav")),
         "Length 96000\n", 2},
    };
    const test::FifoWatchdog watchdog(
        {stick.file("fifo"), outside.file("fifo"), stick.file("fifo.wav"), stick.file("fifo.mp3")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.made) {
            std::printf("%s could not be made here: not tried\n", c.name.c_str());
            continue;
        }
        addEntry(0, c.name, 1);
        const std::string kind_text = c.name.substr(c.name.size() - 3);
        EXPECT_EQ(measure().rfind(
                      "Get length " + kind_text + ": " + stick.file(c.name) + "\n" + c.line, 0),
                  0u);
        EXPECT_EQ(kind(), c.kind);
    }
    EXPECT_FALSE(watchdog.fired()) << "an open waited on a FIFO";
}

TEST_F(LengthProbeTest, UnreadableWavIsTriedAgainWhenAskedAgain) {
    addEntry(0, "gone.wav", 1);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(measure(),
                  "Get length wav: " + dir.file("gone.wav") + "\nmp3playfile 32 open error\n");
        EXPECT_EQ(kind(), 1);
    }
}

TEST_F(LengthProbeTest, OtherKindsAndOverlongPaths) {
    svc.state.path.writeString(0, kPathBytes, std::string(400, 'p').c_str());
    addEntry(0, (std::string(120, 'n') + ".wav").c_str(), 1);  // joined path of 525 characters
    addEntry(1, "notes.txt", 1);
    EXPECT_EQ(measure(0) + measure(1), "");
    EXPECT_EQ(kind(0), 63);
    EXPECT_EQ(kind(1), 63);
}

// A peak resident size of the process that can be reset (Linux: clear_refs 5).
long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// An MP3's length is its audio's: its tags are not counted, however large,
// and an ID3v2 tag is skipped unread (a tag of 200 MiB used to take 200 MiB
// of memory, and made a 3 s file list as 2:25:36).
TEST_F(LengthProbeTest, Mp3LengthsLeaveTheTagsOutAndTagsAreNotRead) {
    if (std::system("command -v lame >/dev/null && command -v sox >/dev/null") != 0)
        GTEST_SKIP() << "lame and sox make the test file";
    const std::string wav = dir.file("tone.wav");
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 3.5 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Without an info frame the decoder estimates the length from the size.
    for (bool info_frame : {true, false}) {
        const std::string plain = dir.file("plain.mp3");
        ASSERT_TRUE(test::encodeMp3(wav, plain, 192, info_frame));
        const std::string mp3 = test::readFile(plain);
        struct Case {
            const char* name;
            std::uint64_t id3v2;
            bool ape, id3v1;
        } cases[] = {
            {"plain.mp3", 0, false, false},
            {"small-tag.mp3", 4096, false, false},
            {"huge-tag.mp3", 200u << 20, false, false},
            {"every-tag.mp3", 200u << 20, true, true},
            {"end-tags.mp3", 0, true, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (info_frame ? " with info frame" : ""));
            test::writeTaggedMp3(dir.file(c.name), mp3, c.id3v2, c.ape, c.id3v1);
            addEntry(0, c.name, 1);
            ASSERT_TRUE(resetPeak());
            const long before = peakKiB();
            EXPECT_EQ(measure(), "Get length mp3: " + dir.file(c.name) + "\n");
            EXPECT_LT(peakKiB() - before, 8 * 1024) << "KiB more at the peak";
            EXPECT_EQ(kind(), 3);
            EXPECT_EQ(length(), 3u * 48000u);  // 3.5 s plus encoder padding, whole seconds
            ::unlink(dir.file(c.name).c_str());
        }
    }
}

TEST_F(LengthProbeTest, BrokenMp3Files) {
    test::writeFile(dir.file("broken.mp3"), std::string(3, 'x'));
    test::writeTaggedMp3(dir.file("tag-only.mp3"), "", 1u << 20);
    test::writeFile(dir.file("lying-tag.mp3"), std::string("ID3\3\0\0\x7F\x7F\x7F\x7F", 10));
    for (const char* name : {"broken.mp3", "tag-only.mp3", "lying-tag.mp3"}) {
        SCOPED_TRACE(name);
        addEntry(0, name, 1);
        // Either no open or no length; never a crash or a division by 0.
        EXPECT_EQ(measure().rfind("Get length mp3: " + dir.file(name) + "\n", 0), 0u);
        if (kind() == 3) {
            EXPECT_EQ(length(), 0u);
        }
    }
}

// Known tags at the end of a file and nothing that merely looks like one.
TEST(TrailingTags, Id3v1AndApe) {
    auto tail = [](const std::string& bytes) {
        return trailingTagBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                1u << 20);
    };
    const std::string audio(200, '\xFB');
    const std::string v1 = "TAG" + std::string(125, 'x');
    std::string ape_footer = "APETAGEX" + std::string(24, '\0');
    ape_footer[12] = 100;  // items and footer
    std::string ape_with_header = ape_footer;
    ape_with_header[23] = '\x80';
    EXPECT_EQ(tail(audio), 0u);
    EXPECT_EQ(tail(audio + v1), 128u);
    EXPECT_EQ(tail(audio + ape_footer), 100u);
    EXPECT_EQ(tail(audio + ape_with_header + v1), 100u + 32 + 128);
    EXPECT_EQ(tail((audio + ape_footer).substr(40)), 100u);  // a shorter tail window
    EXPECT_EQ(tail("TAG"), 0u);
    // A size that claims more than the file: never beyond its bytes.
    std::string ape_huge = ape_footer;
    ape_huge[15] = '\x7F';
    EXPECT_EQ(trailingTagBytes(reinterpret_cast<const std::uint8_t*>((audio + ape_huge).data()),
                               audio.size() + 32, 4096),
              4096u);
}

// The probe thread measures what it is asked for and rests otherwise; a stop
// reaches it while it rests.
TEST_F(LengthProbeTest, TheThreadMeasuresWhatItIsAskedForAndStops) {
    wavFile(dir.file("a.wav"), 44100, 2, 3 * 176400);
    addEntry(0, "a.wav", 1);
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStdout();
    std::thread thread([&] { ProbeLengths(svc.ctx, &stop); });
    requestProbe(svc.state, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (svc.state.probe_request.load() != kNoProbeRequest &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(kind(), 2);
    EXPECT_EQ(length(), 3u * 48000u);
    stop = true;
    wakeProbe(svc.state);
    thread.join();
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace quorvel
