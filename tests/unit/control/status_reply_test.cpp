/*
 * Checks the 512-byte status reply by setting engine state, letting StatusReply write into a
 * buffer and comparing bytes at fixed offsets. A build changes state as well as reading it: it
 * halves the meters, moves playfilelistcounter on, takes a waiting FIFO message and may open an
 * audio file to measure it. The measured length and a new kind go back into the play list, so a
 * later build can copy them. The number and order of builds in a test therefore matter, and tests
 * that look at one entry set the counter back to 0 before each build. The length probe is also
 * checked through its exact standard output.
 */
#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/status_reply.h"
#include "support/audio_files.h"
#include "support/fixture.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/wav_cases.h"

namespace quorvel {
namespace {

using test::Service;
using test::TempDir;

// Holds the service state and a single StatusReply built on it, with helpers to fill the play list
// and to read the reply.
class StatusReplyTest : public ::testing::Test {
  protected:
    // Runs once, before any test of the suite makes the probe open an MP3 through mpg123.
    static void SetUpTestSuite() { mpg123_init(); }

    // Returns one freshly built reply. The buffer starts as 0xAA rather than zero, so a byte the
    // builder leaves alone can be told from one it sets to 0.
    std::vector<std::uint8_t> build() {
        StatusReply& reply = replyBuilder();
        std::vector<std::uint8_t> buf(kStatusBytes, 0xAA);
        reply.build(buf.data());
        return buf;
    }
    // Created on first use and then kept, so settings a test makes beforehand are in place at
    // construction, and successive builds in a test go through the same object.
    StatusReply& replyBuilder() {
        if (!reply_) reply_ = std::make_unique<StatusReply>(svc.ctx);
        return *reply_;
    }
    // Copies the bytes because offsets such as 2 and 506 are not multiples of 4. The value is read
    // in the host's byte order.
    static std::uint32_t u32(const std::vector<std::uint8_t>& b, int off) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + off, 4);
        return v;
    }
    // Fills slot i of the play list: the name from byte 0, the kind at byte 255. The length at
    // bytes 250 to 253 is not touched, so a reused slot keeps the length of its previous entry
    // until a probe writes a new one.
    void addEntry(int i, const std::string& name, std::uint8_t kind) {
        const std::size_t base = static_cast<std::size_t>(i) * kPlayEntryBytes;
        svc.state.playfilelist.writeString(base, 250, name.c_str());
        svc.state.playfilelist.set(base + 255, kind);
    }

    Service svc;
    // Declared after svc so that it is destroyed first, while the context it was built from still
    // exists.
    std::unique_ptr<StatusReply> reply_;
};

TEST_F(StatusReplyTest, FixedFieldsAtTheirOffsets) {
    EngineState& s = svc.state;
    // Bits 0, 10 and 31: the lowest, the highest and one between, so a mask cut short or with its
    // bytes swapped would show.
    setArmedMask(s, 0x80000401u);
    s.rec_listen = -1;
    s.actualRate = 44100;
    s.playmode = 12;
    s.recmode = 2;
    s.samples_lost = 100;
    // Must come out as four 0xFF bytes at offset 100.
    s.leftspace = -1;
    // This is 2^32 - 2048, above the signed 32-bit range, so the field has to carry all 32 bits
    // unsigned.
    s.playtime = 4294965248u;
    s.rectime = 123456;
    s.playfilenumber = -1;
    s.recfilenumber = 3;
    const auto b = build();
    EXPECT_EQ(b[0], 'd');
    EXPECT_EQ(b[1], 0xAA);  // not the builder's
    EXPECT_EQ(u32(b, 2), 0x80000401u);
    EXPECT_EQ(b[6], 6);
    EXPECT_EQ(b[7], 7);
    EXPECT_EQ(b[8], 0);
    EXPECT_EQ(b[9], 1);
    EXPECT_EQ(b[10], 0xFF);
    // Offsets the builder must leave as they were. The control loop builds its reply over the
    // received datagram, so there these bytes show the datagram's contents.
    for (int off : {11, 12, 13, 14, 15, 20, 29, 98, 99, 104, 115, 124})
        EXPECT_EQ(b[off], 0xAA) << off;
    EXPECT_EQ(u32(b, 16), 44100u);
    EXPECT_EQ(b[30], 12);
    EXPECT_EQ(b[31], 2);
    // Byte 96 carries samples_lost, and byte 97 the update progress, which is 0 while no message
    // has been read.
    EXPECT_EQ(b[96], 100);
    EXPECT_EQ(b[97], 0);
    EXPECT_EQ(u32(b, 100), 0xFFFFFFFFu);
    EXPECT_EQ(u32(b, 116), 4294965248u);
    EXPECT_EQ(u32(b, 120), 123456u);
    EXPECT_EQ(b[125], 0xFF);
    EXPECT_EQ(b[126], 3);
}

// A peak above 4 is sent as its high byte, and anything lower, negatives included, as 255: 256
// gives 1, 255 gives 0 and 4 gives 255. Halving rounds downwards as an arithmetic shift does, so 5
// becomes 2 and -1 stays -1, where a division by 2 would give 0.
TEST_F(StatusReplyTest, MetersAreEncodedThenHalved) {
    struct Case {
        std::int16_t peak;
        std::uint8_t byte;
        std::int16_t after;
    } cases[] = {{4, 255, 2},         {5, 0, 2},        {255, 0, 127}, {256, 1, 128},
                 {32767, 127, 16383}, {-100, 255, -50}, {0, 255, 0},   {-1, 255, -1}};
    const int n = sizeof cases / sizeof cases[0];
    for (int i = 0; i < n; ++i) {
        svc.state.meter_rec[i] = cases[i].peak;
        // The play meters are filled from the far end, so a mix-up of the two arrays or of their
        // channel order fails the comparison.
        svc.state.meter_play[31 - i] = cases[i].peak;
    }
    const auto b = build();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(b[32 + i], cases[i].byte) << cases[i].peak;
        EXPECT_EQ(b[64 + 31 - i], cases[i].byte) << cases[i].peak;
        EXPECT_EQ(svc.state.meter_rec[i], cases[i].after) << cases[i].peak;
        EXPECT_EQ(svc.state.meter_play[31 - i], cases[i].after) << cases[i].peak;
    }
}

// Each reply sends the counter and then moves it on; on reaching the list's length it returns to
// -1, not 0. With 3 entries it runs -1, 0, 1, 2, -1, so one reply per round carries no entry, and
// an empty list stays at -1.
TEST_F(StatusReplyTest, PagingCyclesThroughTheList) {
    struct Case {
        int length;
        std::vector<int> counters;  // byte 127 of successive replies, as signed
    } cases[] = {
        {0, {-2, -1, -1, -1}},
        {3, {-2, -1, 0, 1, 2, -1, 0, 1, 2, -1}},
    };
    for (const auto& c : cases) {
        // Each case gets its own state and builder instead of the fixture's, so no counter or
        // entry carries over from the case before.
        Service fresh;
        StatusReply reply(fresh.ctx);
        fresh.state.playlistlength = c.length;
        for (int i = 0; i < c.length; ++i) {
            fresh.state.playfilelist.writeString(i * kPlayEntryBytes, 250, "dir");
            fresh.state.playfilelist.set(i * kPlayEntryBytes + 255, 0);
        }
        // The counter may start below -1: -2 is sent as it is, with a zeroed entry, and steps up
        // to -1 like any other value.
        fresh.state.playfilelistcounter = -2;
        for (int expected : c.counters) {
            std::uint8_t buf[kStatusBytes];
            std::memset(buf, 0xAA, sizeof buf);
            reply.build(buf);
            EXPECT_EQ(static_cast<std::int8_t>(buf[127]), expected) << "length " << c.length;
            const bool zero =
                std::all_of(buf + 256, buf + 512, [](std::uint8_t v) { return v == 0; });
            // A negative counter selects no entry, so all 256 entry bytes must be cleared. They
            // held 0xAA, so zeros prove a write.
            EXPECT_EQ(zero, expected < 0);
        }
    }
}

// Index 255 and the idle value -1 are the same byte, 0xFF. Only the entry bytes tell them apart: a
// name in the first reply, all zeros in the second.
TEST_F(StatusReplyTest, LastOfFullListShowsAs0xFFWithItsEntry) {
    svc.state.playlistlength = 256;
    addEntry(255, "last", 0);
    svc.state.playfilelistcounter = 255;
    auto b = build();
    EXPECT_EQ(b[127], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 256)), "last");
    EXPECT_EQ(svc.state.playfilelistcounter, -1);
    b = build();
    EXPECT_EQ(b[127], 0xFF);
    EXPECT_TRUE(std::all_of(b.begin() + 256, b.end(), [](std::uint8_t v) { return v == 0; }));
}

// The reply must copy the name only up to its terminator and clear the rest of the 250 bytes. A
// plain copy of the slot would send the end of the old name after "b.wav".
TEST_F(StatusReplyTest, PlayEntryNameIsCleanedAfterItsTerminator) {
    // An older, longer name left its tail behind the new one.
    svc.state.playfilelist.writeString(0, 250, "a-much-longer-old-name.mp3");
    svc.state.playfilelist.writeString(0, 250, "b.wav");
    svc.state.playfilelist.setU32(250, 441000);
    // Kind 2 is an already measured WAV, so the stored length is copied and no file is opened.
    svc.state.playfilelist.set(255, 2);
    svc.state.playlistlength = 1;
    const auto b = build();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 256)), "b.wav");
    EXPECT_TRUE(
        std::all_of(b.begin() + 256 + 5, b.begin() + 256 + 250, [](auto v) { return v == 0; }));
    EXPECT_EQ(u32(b, 506), 441000u);
    EXPECT_EQ(b[511], 2);
}

// The 128 bytes from offset 128 hold a recording's name and, in the last four, its size. Their
// source depends on recmode and on the selected number.
TEST_F(StatusReplyTest, RecordNameField) {
    EngineState& s = svc.state;
    s.recfilelist.writeString(0, 124, "track_2024-01-31_123456_x_long_tail");
    s.recfilelist.writeString(0, 124, "0123456789");
    s.recfilelist.setU32(124, 262144);
    s.recfilename.writeString(0, kRecNameBytes, "track_2025-02-03_040506_");

    auto b = build();  // recfilenumber 0, not recording
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 128)), "0123456789");
    // The name has 10 characters, so zeros run from 138 up to the size at 252, and the old tail is
    // gone.
    EXPECT_TRUE(std::all_of(b.begin() + 138, b.begin() + 252, [](auto v) { return v == 0; }));
    EXPECT_EQ(u32(b, 252), 262144u);

    s.recmode = 2;  // recording: the running recording's name, whatever is selected
    // A number other than the filled slot 0 shows that the selection is not used while recording.
    s.recfilenumber = 7;
    b = build();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 128)),
              "track_2025-02-03_040506_");
    // The running recording's name is 24 characters long. Everything after it is zero, the size
    // field included, so the 262144 of the earlier reply must not reappear.
    EXPECT_TRUE(std::all_of(b.begin() + 128 + 24, b.begin() + 256, [](auto v) { return v == 0; }));

    s.recmode = 0;  // nothing selected in an empty list
    s.recfilenumber = -1;
    b = build();
    EXPECT_TRUE(std::all_of(b.begin() + 128, b.begin() + 256, [](auto v) { return v == 0; }));
}

// Byte 97 is the low byte of the last number received in an "update-state" message. It is kept in
// the service between builds, so every step depends on those before it.
TEST_F(StatusReplyTest, UpdateProgressComesFromTheFifo) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end has to be opened first: a non-blocking open for writing fails with ENXIO
    // while a FIFO has no reader. Non-blocking reads also let a build go on when nothing is
    // waiting.
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_GE(wr, 0);
    svc.state.fd_fifo = rd;

    // 300 is sent as 300 - 256 = 44. Of two messages waiting together the first counts and the
    // second is dropped, as the 5 after "garbage" shows. Text without a number changes nothing,
    // and a tab separates as well as a space. The last number exceeds 32 bits; its own low byte is
    // 255, as is that of the largest signed 32-bit value.
    struct Step {
        const char* message;  // null: nothing written
        int byte;
    } steps[] = {{nullptr, 0},
                 {"update-state 300", 44},
                 {nullptr, 44},
                 {"update-state 5\nupdate-state 6\n", 5},
                 {"garbage", 5},
                 {"update-state", 5},
                 {"update-state\t77", 77},
                 {"update-state 99999999999", 255}};
    for (const auto& step : steps) {
        if (step.message != nullptr) {
            ASSERT_GT(::write(wr, step.message, std::strlen(step.message)), 0);
        }
        EXPECT_EQ(build()[97], step.byte) << (step.message ? step.message : "(none)");
    }
    ::close(wr);
    // With the writer closed a read returns end of file instead of "nothing waiting", and neither
    // may reset the value.
    EXPECT_EQ(build()[97], 255);  // no writer: the last value stays
    ::close(rd);
}

// A canonical header of 16-bit audio with the given data size, in a file that
// holds all of it (a sparse file: the audio is silence).
void wavFile(const std::string& path, std::uint32_t rate, int channels, std::uint32_t data_size) {
    test::writeFile(path, test::wavHeader(rate, 16, channels, data_size));
    // Widened before the addition: in 32 bits, 44 + 0xFFFFFFFF would wrap to 43 and cut the file
    // off inside its header.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(44 + std::uint64_t{data_size})), 0);
}

// The length is whole seconds of the file times the engine's rate, not the file's own. At 44100
// Hz, 16-bit stereo, a second takes 176400 bytes, so both 10 s and 10.9 s give 10 * 48000 =
// 480000. A header that is missing or has a rate of 0 gives 0.
TEST_F(StatusReplyTest, LengthProbeOfWavFiles) {
    TempDir dir;
    // The probe joins path and the entry's name to find the file, and opens it only if it lies
    // within media_root, so both have to point at the directory.
    svc.settings.media_root = dir.path();
    svc.state.path.writeString(0, kPathBytes, dir.path().c_str());
    svc.state.actualRate = 48000;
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
        // The same slot serves every case and still holds the previous length, so an expected 0
        // must really have been written by the probe.
        addEntry(0, c.name, 1);
        svc.state.playlistlength = 1;
        svc.state.playfilelistcounter = 0;
        ::testing::internal::CaptureStdout();
        const auto b = build();
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The length is printed as a signed number: the longest file's 4294944000 appears as
        // -23296, while the reply carries the unsigned value.
        EXPECT_EQ(out, "Get length wav: " + dir.file(c.name) + "\nLength " +
                           std::to_string(static_cast<int>(c.length)) + "\n");
        EXPECT_EQ(u32(b, 506), c.length) << c.name;
        // The kind goes from 1 to 2 even when the length is 0, so a file that opens but cannot be
        // played is not measured again.
        EXPECT_EQ(b[511], 2) << c.name;
        // Measured once: the next pass copies without probing.
        ::testing::internal::CaptureStdout();
        // The build before moved the counter past the only entry, to -1. Without this the second
        // build would show no entry, and the empty output would prove nothing.
        svc.state.playfilelistcounter = 0;
        build();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ::unlink(dir.file(c.name).c_str());
    }
}

// The probe reads a file as the player plays it: the length of what plays, in
// whole seconds, and 0 for a file the player refuses.
TEST_F(StatusReplyTest, LengthProbeOfEveryKindOfWavFile) {
    TempDir dir;
    svc.settings.media_root = dir.path();
    svc.state.path.writeString(0, kPathBytes, dir.path().c_str());
    svc.state.actualRate = 48000;
    for (const test::WavCase& c : test::wavCases(2.5)) {
        SCOPED_TRACE(c.what);
        test::writeFile(dir.file("f.wav"), c.bytes);
        addEntry(0, "f.wav", 1);
        svc.state.playlistlength = 1;
        svc.state.playfilelistcounter = 0;
        // 2.5 s counts as 2 whole seconds, 96000 at 48 kHz. A refused file still gets kind 2, with
        // length 0.
        const std::uint32_t length = c.problem == WavProblem::kNone ? 2 * 48000 : 0;
        ::testing::internal::CaptureStdout();
        const auto b = build();
        EXPECT_EQ(
            ::testing::internal::GetCapturedStdout(),
            "Get length wav: " + dir.file("f.wav") + "\nLength " + std::to_string(length) + "\n");
        EXPECT_EQ(u32(b, 506), length);
        EXPECT_EQ(b[511], 2);
    }
}

// Whatever a stick's entry is, the probe neither waits on it nor reads outside
// the stick: only a regular file within the media root is measured; anything
// else fails to open, as a missing file does, and is tried again next pass.
TEST_F(StatusReplyTest, LengthProbeOfSpecialFilesAndLinks) {
    // Two separate directories: one is the media root, the other holds targets that links on the
    // stick must not reach.
    TempDir stick, outside;
    svc.settings.media_root = stick.path();
    svc.state.path.writeString(0, kPathBytes, stick.path().c_str());
    svc.state.actualRate = 48000;
    ASSERT_EQ(::mkdir(stick.file("sub").c_str(), 0755), 0);
    // The same two-second audio lies inside and outside the root, so only its place can explain
    // why one is measured and the other refused.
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
    // A plain open of a FIFO for reading waits until a writer appears, which would hang the build.
    // The four FIFOs made here are covered, those reached through links included.
    const test::FifoWatchdog watchdog(
        {stick.file("fifo"), outside.file("fifo"), stick.file("fifo.wav"), stick.file("fifo.mp3")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some special files, device nodes above all, may need rights the test run does not have,
        // so such a case is skipped, not failed.
        if (!c.made) {
            std::printf("%s could not be made here: not tried\n", c.name.c_str());
            continue;
        }
        addEntry(0, c.name, 1);
        svc.state.playlistlength = 1;
        svc.state.playfilelistcounter = 0;
        ::testing::internal::CaptureStdout();
        const auto b = build();
        const std::string kind = c.name.substr(c.name.size() - 3);
        // Searching backwards from position 0 makes this a prefix test. The text after "Cannot
        // open " is left unchecked.
        EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind(
                      "Get length " + kind + ": " + stick.file(c.name) + "\n" + c.line, 0),
                  0u);
        // Kind 1 marks the entry as still to be measured, so a failed open leaves it to be tried
        // again; the link that stays inside the root ends as 2.
        EXPECT_EQ(b[511], c.kind);
    }
    EXPECT_FALSE(watchdog.fired()) << "an open waited on a FIFO";
}

// A failed open stores nothing in the entry, so both passes print the same two lines and a file
// that turns up later can still be measured.
TEST_F(StatusReplyTest, UnreadableWavIsTriedAgainOnEveryPass) {
    TempDir dir;
    svc.settings.media_root = dir.path();
    svc.state.path.writeString(0, kPathBytes, dir.path().c_str());
    addEntry(0, "gone.wav", 1);
    svc.state.playlistlength = 1;
    for (int pass = 0; pass < 2; ++pass) {
        svc.state.playfilelistcounter = 0;
        ::testing::internal::CaptureStdout();
        const auto b = build();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Get length wav: " + dir.file("gone.wav") + "\nmp3playfile 32 open error\n");
        EXPECT_EQ(b[511], 1);
    }
}

// Kind 63 takes an entry out of probing for good. Entry 0 has a .wav name and gets it all the
// same, without an open: a failed open would have printed a line and left the kind at 1.
TEST_F(StatusReplyTest, OtherKindsAndOverlongPaths) {
    TempDir dir;
    svc.state.path.writeString(0, kPathBytes, std::string(400, 'p').c_str());
    addEntry(0, (std::string(120, 'n') + ".wav").c_str(), 1);  // joined path of 525 characters
    addEntry(1, "notes.txt", 1);
    svc.state.playlistlength = 2;
    ::testing::internal::CaptureStdout();
    // Three builds take the counter through 0, 1 and -1, so both entries are visited.
    auto b = build();
    b = build();
    b = build();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(svc.state.playfilelist.get(255), 63);
    EXPECT_EQ(svc.state.playfilelist.get(kPlayEntryBytes + 255), 63);
}

TEST_F(StatusReplyTest, LengthProbeOfMp3Files) {
    if (std::system("command -v lame >/dev/null && command -v sox >/dev/null") != 0)
        GTEST_SKIP() << "lame and sox make the test file";
    TempDir dir;
    svc.settings.media_root = dir.path();
    const std::string wav = dir.file("tone.wav");
    const std::string mp3 = dir.file("tone.mp3");
    // The WAV is only a step on the way to the MP3 and is not in the play list.
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav +
                            " synth 3.5 sine 440 && lame --quiet " + wav + " " + mp3;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    test::writeFile(dir.file("broken.mp3"), std::string(3, 'x'));
    svc.state.path.writeString(0, kPathBytes, dir.path().c_str());
    svc.state.actualRate = 48000;
    addEntry(0, "broken.mp3", 1);
    addEntry(1, "tone.mp3", 1);
    svc.state.playlistlength = 2;
    svc.state.playfilelistcounter = 0;
    ::testing::internal::CaptureStdout();
    auto b = build();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Too short to hold a frame: either no open or no length; never a crash or a division by 0.
    EXPECT_NE(out.find("Get length mp3: " + dir.file("broken.mp3")), std::string::npos);
    // Depending on whether mpg123 opens the three bytes, the entry is either left unmeasured or
    // marked 3, the kind of a measured MP3. Only then does the length field mean anything.
    if (b[511] == 3) {
        EXPECT_EQ(u32(b, 506), 0u);
    }
    ::testing::internal::CaptureStdout();
    // The first build moved the counter from 0 to 1, so this one measures the second entry.
    b = build();
    // Unlike the WAV probe, the MP3 probe prints no "Length" line when it succeeds.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Get length mp3: " + mp3 + "\n");
    EXPECT_EQ(b[511], 3);
    EXPECT_EQ(u32(b, 506), 3u * 48000u);  // 3.5 s plus encoder padding, whole seconds
}

}  // namespace
}  // namespace quorvel
