/*
 * Sets engine state by hand, builds status replies from it and checks the bytes at their fixed
 * offsets. A reply is more than a snapshot: building it halves the meters, moves the play list
 * counter on, reads one update message from the FIFO and may post a request to the length probe.
 * The number and order of builds in a test are therefore part of what it checks. The fixture keeps
 * one service and one builder per test, so successive replies continue from each other.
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

class StatusReplyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mpg123_init(); }

    // The buffer starts as 0xAA so that a byte the builder leaves alone can be told from one it
    // sets to 0.
    std::vector<std::uint8_t> build() {
        StatusReply& reply = replyBuilder();
        std::vector<std::uint8_t> buf(kStatusBytes, 0xAA);
        reply.build(buf.data());
        return buf;
    }
    // Made on first use and then kept, so a test can adjust the service first and later replies
    // come from the same builder.
    StatusReply& replyBuilder() {
        if (!reply_) reply_ = std::make_unique<StatusReply>(svc.ctx);
        return *reply_;
    }
    // Copied rather than cast, because offsets such as 2 and 506 are not multiples of 4.
    static std::uint32_t u32(const std::vector<std::uint8_t>& b, int off) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + off, 4);
        return v;
    }
    // An entry holds its name from byte 0, a 32-bit length at 250 and its kind at 255. The list
    // length is not touched here: a test sets playlistlength itself.
    void addEntry(int i, const std::string& name, std::uint8_t kind) {
        const std::size_t base = static_cast<std::size_t>(i) * kPlayEntryBytes;
        svc.state.playfilelist.writeString(base, 250, name.c_str());
        svc.state.playfilelist.set(base + 255, kind);
    }

    // Declared before reply_, so it is destroyed after the builder that was made from its context.
    Service svc;
    std::unique_ptr<StatusReply> reply_;
};

TEST_F(StatusReplyTest, FixedFieldsAtTheirOffsets) {
    EngineState& s = svc.state;
    setArmedMask(s, 0x80000401u);
    s.rec_listen = -1;
    s.actualRate = 44100;
    s.playmode = 12;
    s.recmode = 2;
    s.samples_lost = 100;
    s.leftspace = -1;
    // This is 2^32 - 2048, which a signed 32-bit field could not hold: the full unsigned range has
    // to reach the reply.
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
    // A sample of the gaps between fields, which must still hold the fill value.
    for (int off : {11, 12, 13, 14, 15, 20, 29, 98, 99, 104, 115, 124})
        EXPECT_EQ(b[off], 0xAA) << off;
    EXPECT_EQ(u32(b, 16), 44100u);
    EXPECT_EQ(b[30], 12);
    EXPECT_EQ(b[31], 2);
    EXPECT_EQ(b[96], 100);
    EXPECT_EQ(b[97], 0);
    EXPECT_EQ(u32(b, 100), 0xFFFFFFFFu);
    EXPECT_EQ(u32(b, 116), 4294965248u);
    EXPECT_EQ(u32(b, 120), 123456u);
    EXPECT_EQ(b[125], 0xFF);
    EXPECT_EQ(b[126], 3);
}

// A peak above 4 is sent as its high byte, so 256 gives 1 and 32767 gives 127; 4 or less,
// negatives included, gives 255. The stored peak is then halved rounding down: 5 becomes 2, and -1
// stays -1 where a division would give 0.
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
        // The play meters are filled from the last channel backwards, so the two halves of the
        // reply cannot be swapped unnoticed and channel 31 is covered at byte 95.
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

// From -2 the counter goes to -1, then through the entries and back to -1. With 3 entries that is
// -2, -1, 0, 1, 2, -1, 0; an empty list stays at -1.
TEST_F(StatusReplyTest, PagingCyclesThroughTheList) {
    struct Case {
        int length;
        std::vector<int> counters;  // byte 127 of successive replies, as signed
    } cases[] = {
        {0, {-2, -1, -1, -1}},
        {3, {-2, -1, 0, 1, 2, -1, 0, 1, 2, -1}},
    };
    for (const auto& c : cases) {
        Service fresh;
        StatusReply reply(fresh.ctx);
        fresh.state.playlistlength = c.length;
        for (int i = 0; i < c.length; ++i) {
            fresh.state.playfilelist.writeString(i * kPlayEntryBytes, 250, "dir");
            fresh.state.playfilelist.set(i * kPlayEntryBytes + 255, 0);
        }
        fresh.state.playfilelistcounter = -2;
        for (int expected : c.counters) {
            std::uint8_t buf[kStatusBytes];
            std::memset(buf, 0xAA, sizeof buf);
            reply.build(buf);
            EXPECT_EQ(static_cast<std::int8_t>(buf[127]), expected) << "length " << c.length;
            // A negative counter carries no entry, so its page is all zero. The name "dir" keeps a
            // real entry's page from being zero too, since its kind is 0.
            const bool zero =
                std::all_of(buf + 256, buf + 512, [](std::uint8_t v) { return v == 0; });
            EXPECT_EQ(zero, expected < 0);
        }
    }
}

// Index 255 and the counter -1 are both sent as 0xFF, so byte 127 cannot tell them apart; the page
// can, holding the entry in the first reply and zeros in the second.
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

TEST_F(StatusReplyTest, PlayEntryNameIsCleanedAfterItsTerminator) {
    // An older, longer name left its tail behind the new one.
    svc.state.playfilelist.writeString(0, 250, "a-much-longer-old-name.mp3");
    svc.state.playfilelist.writeString(0, 250, "b.wav");
    svc.state.playfilelist.setU32(250, 441000);
    svc.state.playfilelist.set(255, 2);
    svc.state.playlistlength = 1;
    const auto b = build();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 256)), "b.wav");
    // The name takes 5 bytes; from its terminator to the end of the 250-byte field all must be
    // zero.
    EXPECT_TRUE(
        std::all_of(b.begin() + 256 + 5, b.begin() + 256 + 250, [](auto v) { return v == 0; }));
    // The entry starts at byte 256, so its length lies at 256 + 250 and its kind at 256 + 255.
    EXPECT_EQ(u32(b, 506), 441000u);
    EXPECT_EQ(b[511], 2);
}

// The field is 128 bytes: 124 for the name, then a 32-bit length at 252.
TEST_F(StatusReplyTest, RecordNameField) {
    EngineState& s = svc.state;
    s.recfilelist.writeString(0, 124, "track_2024-01-31_123456_x_long_tail");
    s.recfilelist.writeString(0, 124, "0123456789");
    s.recfilelist.setU32(124, 262144);
    s.recfilename.writeString(0, kRecNameBytes, "track_2025-02-03_040506_");

    auto b = build();  // recfilenumber 0, not recording
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 128)), "0123456789");
    EXPECT_TRUE(std::all_of(b.begin() + 138, b.begin() + 252, [](auto v) { return v == 0; }));
    EXPECT_EQ(u32(b, 252), 262144u);

    s.recmode = 2;  // recording: the running recording's name, whatever is selected
    s.recfilenumber = 7;
    b = build();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 128)),
              "track_2025-02-03_040506_");
    // The running recording's name has 24 characters; all after it is zero, including the length
    // at 252.
    EXPECT_TRUE(std::all_of(b.begin() + 128 + 24, b.begin() + 256, [](auto v) { return v == 0; }));

    s.recmode = 0;  // nothing selected in an empty list
    // With -1 there is no entry to read, so the whole field must be zero.
    s.recfilenumber = -1;
    b = build();
    EXPECT_TRUE(std::all_of(b.begin() + 128, b.begin() + 256, [](auto v) { return v == 0; }));
}

TEST_F(StatusReplyTest, UpdateProgressComesFromTheFifo) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is opened first: a non-blocking open for writing fails while a FIFO has no
    // reader.
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_GE(wr, 0);
    svc.state.fd_fifo = rd;

    // One byte carries the number, so 300 shows as 300 - 256 = 44. Of two messages read together
    // the first counts, and text without a number changes nothing. 99999999999 has 0xFF as its low
    // byte, as INT_MAX has, so cutting and clamping both give 255.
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
    EXPECT_EQ(build()[97], 255);  // no writer: the last value stays
    ::close(rd);
}

// A run counts as under way from any progress message below 100 until its
// final one, or until the updater has been silent for too long (killed, or
// ended without a word): rec_record is refused meanwhile.
TEST_F(StatusReplyTest, AnUpdateIsUnderWayFromItsProgressUntilItsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);  // read as the FIFO is
    const int rd = fds[0], wr = fds[1];
    svc.state.fd_fifo = rd;
    const unsigned silence = svc.settings.update_silence_ms;
    // The limit is exact: silence - 1 ms after a message the run is still under way, at silence ms
    // it is over. Any number from 100 up ends it, as 103 shows, and a later one below 100 starts
    // it again.
    struct Step {
        const char* message;  // null: nothing written
        std::uint64_t advance_ms;
        bool under_way;
    } steps[] = {{nullptr, 0, false},
                 {"update-state 0", 0, true},
                 {nullptr, silence - 1, true},
                 {"update-state 60", silence - 1, true},  // each word moves the limit on
                 {nullptr, 1, true},
                 {"update-state 100", 0, false},
                 {"update-state 20", 0, true},
                 {"update-state 103", 0, false},
                 {"update-state 50", 0, true},
                 {nullptr, silence, false},  // killed without a word
                 {"update-state garbage", 0, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message ? step.message : "(none)");
        // The clock moves before the message is written, so a message counts from the new time.
        svc.world.advanceClock(step.advance_ms);
        if (step.message != nullptr) {
            ASSERT_GT(::write(wr, step.message, std::strlen(step.message)), 0);
        }
        // Building the reply is what reads the message; its bytes do not matter here.
        build();
        EXPECT_EQ(updateUnderWay(svc.state, svc.world.seams.monotonic_ms()), step.under_way);
    }
    ::close(wr);
    ::close(rd);
}

// The reply opens no file: it asks the length probe for the entry the next
// reply carries, while that entry has no length yet and the probe is idle.
TEST_F(StatusReplyTest, AsksTheProbeForTheNextEntryAndOpensNothing) {
    TempDir dir;
    svc.settings.media_root = dir.path();
    svc.state.path.writeString(0, kPathBytes, dir.path().c_str());
    // A real, readable WAV file, so that a reply which did measure it would change the entry's
    // kind.
    test::writeFile(dir.file("a.wav"), test::wavHeader(48000, 16, 2, 192000));
    addEntry(0, "folder", 0);
    addEntry(1, "a.wav", 1);
    addEntry(2, "b.mp3", 1);
    svc.state.playlistlength = 3;
    svc.state.playfilelistcounter = 0;
    ::testing::internal::CaptureStdout();
    build();  // entry 0, a folder; the next is entry 1
    // The request names the entry after the one just sent, giving the probe time until the next
    // reply.
    EXPECT_EQ(svc.state.probe_request, 1);
    const auto b = build();  // entry 1 goes out unmeasured; the probe is still busy with it
    EXPECT_EQ(b[511], 1);
    // Entry 2 has no length either, but a pending request is not overwritten.
    EXPECT_EQ(svc.state.probe_request, 1);
    svc.state.probe_request = kNoProbeRequest;  // the probe is done, but could not open it
    build();                                    // entry 2; the list starts over next
    build();                                    // no entry; the next is the folder
    EXPECT_EQ(svc.state.probe_request, kNoProbeRequest);
    build();  // the folder: entry 1, still unmeasured, is asked for again
    EXPECT_EQ(svc.state.probe_request, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Kind 1 means not measured yet: five replies later the entry is untouched.
    EXPECT_EQ(svc.state.playfilelist.get(kPlayEntryBytes + 255), 1);
}

}  // namespace
}  // namespace quorvel
