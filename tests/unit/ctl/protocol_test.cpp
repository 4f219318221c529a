// The client's decoder against replies made by the service's own builder and
// answered by the service's own control loop.
#include <mpg123.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "control/control_loop.h"
#include "control/status_reply.h"
#include "control_client.h"
#include "protocol/client.h"
#include "protocol/protocol.h"
#include "support/control_loop_fixture.h"
#include "support/fixture.h"
#include "support/udp.h"

namespace quorvel {
namespace {

namespace p = protocol;
using test::Service;

// The tests set fields of svc.state and then call decode(), so each expectation covers the way
// from the engine's state through the wire bytes to the client's Status.
class ProtocolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mpg123_init(); }

    // One reply of svc's state, built over a buffer of 0xAA.
    p::Status decode() {
        // The fill makes an unwritten byte show. Zeroed memory could let an expected 0, such as
        // update_state, pass although the builder never wrote it.
        std::uint8_t buf[kStatusBytes];
        std::memset(buf, 0xAA, sizeof buf);
        StatusReply reply(svc.ctx);
        // Building is not read-only: it moves playfilelistcounter on, so two calls of decode() in
        // a row can see different list entries.
        reply.build(buf);
        p::Status s;
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns a Status. After a failure the test goes on with whatever s holds.
        EXPECT_EQ(p::decodeStatus(buf, sizeof buf, s), p::DecodeResult::kOk);
        return s;
    }

    Service svc;
};

TEST_F(ProtocolTest, DecodesEveryFieldTheBuilderWrites) {
    EngineState& s = svc.state;
    // Bits 0, 1, 10 and 31, so the lowest and the highest input are both covered and a sign or
    // width error in the mask would show.
    setArmedMask(s, 0x80000403u);
    s.listen_channel[0] = 12;
    s.listen_channel[1] = 13;
    s.play_channel[0] = 30;
    s.play_channel[1] = 31;
    s.rec_listen = 5;
    s.actualRate = 44100;
    s.playmode = p::kPlayCueing;
    s.recmode = p::kRecPlaying;
    // Meters are 16 bit here and one byte on the wire. 32767 / 256 gives 127 and 256 / 256 gives
    // 1. 100 / 256 gives 0, yet it is not silence, so kMeterFaint is expected; the untouched input
    // 2 must read kMeterSilent.
    s.meter_rec[0] = 32767;
    s.meter_rec[1] = 100;
    s.meter_play[31] = 256;
    s.samples_lost = 100;
    // A negative value checks that the sign survives the trip; the playtime below has all 32 bits
    // set and must not turn negative or be cut.
    s.leftspace = -1;
    s.playtime = 4294967295u;
    s.rectime = 441000;
    s.playfilenumber = 7;
    // While recmode is kRecPlaying the name and length come from the list entry with this number,
    // so entry 2 is filled at 2 * kRecEntryBytes: the name in the first 124 bytes, the length in
    // the four after them.
    s.recfilenumber = 2;
    s.recfilelist.writeString(2 * kRecEntryBytes, 124, "track_2024-01-31_123456_");
    s.recfilelist.setU32(2 * kRecEntryBytes + 124, 123456789u);
    s.playlistlength = 3;
    // The counter picks the one entry this reply carries. Entry 1 starts at kPlayEntryBytes, with
    // its name in the first 250 bytes and its kind in byte 255.
    s.playfilelistcounter = 1;
    s.playfilelist.writeString(kPlayEntryBytes, 250, "Live");
    s.playfilelist.set(kPlayEntryBytes + 255, p::kKindDirectory);

    const p::Status d = decode();
    EXPECT_EQ(d.armed, 0x80000403u);
    EXPECT_EQ(d.listen_left, 12);
    EXPECT_EQ(d.listen_right, 13);
    EXPECT_EQ(d.play_left, 30);
    EXPECT_EQ(d.play_right, 31);
    EXPECT_EQ(d.rec_listen, 5);
    EXPECT_EQ(d.rate, 44100u);
    EXPECT_EQ(d.playmode, p::kPlayCueing);
    EXPECT_EQ(d.recmode, p::kRecPlaying);
    EXPECT_EQ(d.rec_meters[0], 127);
    EXPECT_EQ(d.rec_meters[1], p::kMeterFaint);
    EXPECT_EQ(d.rec_meters[2], p::kMeterSilent);
    EXPECT_EQ(d.play_meters[31], 1);
    EXPECT_EQ(d.samples_lost, 100);
    EXPECT_EQ(d.update_state, 0);
    EXPECT_EQ(d.leftspace_mib, -1);
    EXPECT_EQ(d.playtime, 4294967295u);
    EXPECT_EQ(d.rectime, 441000u);
    EXPECT_EQ(d.playfilenumber, 7);
    EXPECT_EQ(d.recfilenumber, 2);
    EXPECT_EQ(d.recname, "track_2024-01-31_123456_");
    EXPECT_EQ(d.reclength, 123456789u);
    // Stops here if no entry was decoded, as the entry fields below would then say nothing about
    // the builder.
    ASSERT_TRUE(d.has_entry);
    EXPECT_EQ(d.entry.index, 1);
    EXPECT_EQ(d.entry.name, "Live");
    EXPECT_EQ(d.entry.kind, p::kKindDirectory);
}

TEST_F(ProtocolTest, RecordingNameAndSingleChannelMonitorOff) {
    // During a recording the name comes from recfilename and the length is 0. List entry 2 holds
    // another name, so a builder that looked there would be caught.
    EngineState& s = svc.state;
    s.recmode = p::kRecRecording;
    s.recfilename.writeString(0, kRecNameBytes, "track_2024-01-31_123456_");
    s.recfilenumber = 2;  // not what a recording shows
    s.recfilelist.writeString(2 * kRecEntryBytes, 124, "older");
    s.rec_listen = -1;
    s.playfilelistcounter = -2;
    const p::Status d = decode();
    EXPECT_EQ(d.recname, "track_2024-01-31_123456_");
    EXPECT_EQ(d.reclength, 0u);
    EXPECT_EQ(d.rec_listen, -1);
    // The test sets no listen channels: 6 and 7 are what the fixture's state starts with, and
    // turning the single-channel monitor off leaves them alone.
    EXPECT_EQ(d.listen_left, 6);
    EXPECT_EQ(d.listen_right, 7);
    EXPECT_FALSE(d.has_entry);
}

TEST_F(ProtocolTest, MeasuredEntryAndTheLastOfAFullListAre255WithAField) {
    EngineState& s = svc.state;
    s.playlistlength = 256;
    // 255 is the last index of a 256-entry list and goes out as the byte 0xFF, the same byte that
    // -1 gives. Only the entry field tells the two apart.
    s.playfilelistcounter = 255;
    const std::size_t base = 255 * kPlayEntryBytes;
    s.playfilelist.writeString(base, 250, "last.mp3");
    s.playfilelist.setU32(base + 250, 480000);
    s.playfilelist.set(base + 255, p::kKindMp3);
    p::Status d = decode();
    ASSERT_TRUE(d.has_entry);
    EXPECT_EQ(d.entry.index, 255);
    EXPECT_EQ(d.entry.name, "last.mp3");
    EXPECT_EQ(d.entry.length, 480000u);
    EXPECT_EQ(d.entry.kind, p::kKindMp3);
    d = decode();  // the counter has wrapped to -1: 0xFF with an empty field
    EXPECT_EQ(d.list_counter, p::kListNoEntry);
    EXPECT_FALSE(d.has_entry);
}

// Entry 254 goes out with the counter 0xFE, the restart marker, and is told
// from a restart by its field.
TEST_F(ProtocolTest, Entry254IsAnEntryAndARestartIsNot) {
    EngineState& s = svc.state;
    s.playlistlength = 256;
    s.playfilelistcounter = 254;
    s.playfilelist.writeString(254 * kPlayEntryBytes, 250, "take 254.wav");
    s.playfilelist.set(254 * kPlayEntryBytes + 255, p::kKindDirectory);
    p::Status d = decode();
    EXPECT_EQ(d.list_counter, p::kListRestart);
    EXPECT_FALSE(d.list_restart);
    ASSERT_TRUE(d.has_entry);
    EXPECT_EQ(d.entry.index, 254);
    EXPECT_EQ(d.entry.name, "take 254.wav");

    // As an unsigned byte -2 is 256 - 2 = 254, the same 0xFE as above. The counter is set again
    // because the build before has moved it on.
    s.playfilelistcounter = -2;
    d = decode();
    EXPECT_EQ(d.list_counter, p::kListRestart);
    EXPECT_TRUE(d.list_restart);
    EXPECT_FALSE(d.has_entry);
}

// Bytes 104 to 107 carry the take's lost audio in the local status port's
// replies only: from the app's port they are other bytes, never a lost time.
TEST(ProtocolDecode, LostTimeOnlyFromTheLocalStatusPort) {
    std::uint8_t buf[kStatusBytes] = {'d'};
    const std::uint8_t lost[4] = {0x29, 0x09, 0x01, 0x00};  // 67881 ms
    std::memcpy(buf + p::kLocalLostMsAt, lost, 4);
    p::Status s;
    ASSERT_EQ(p::decodeStatus(buf, sizeof buf, s, p::ReplyPort::kLocal), p::DecodeResult::kOk);
    EXPECT_EQ(s.lost_ms, 67881u);
    ASSERT_EQ(p::decodeStatus(buf, sizeof buf, s), p::DecodeResult::kOk);
    EXPECT_EQ(s.lost_ms, 0u);
}

TEST(ProtocolDecode, RefusesWhatIsNotAStatus) {
    // One byte longer than a status, so that the oversized length below still lies within the
    // buffer. The leading 'd' is right, which leaves the length as the only ground for refusal.
    std::uint8_t buf[kStatusBytes + 1] = {'d'};
    p::Status s;
    EXPECT_EQ(p::decodeStatus(buf, kStatusBytes - 1, s), p::DecodeResult::kWrongSize);
    EXPECT_EQ(p::decodeStatus(buf, kStatusBytes + 1, s), p::DecodeResult::kWrongSize);
    buf[0] = 'x';
    EXPECT_EQ(p::decodeStatus(buf, kStatusBytes, s), p::DecodeResult::kNotStatus);
}

// findCommand matches texts the way the dispatcher does.
TEST(ProtocolCommands, FindCommandAgreesWithTheDispatcher) {
    // The texts mark the limits of matching: a final newline is accepted, other case or a leading
    // blank is not. A number may have a blank and a plus before it and text after it, as in
    // "play_open_ +7x", but "play_open_" without digits is no command.
    struct Case {
        const char* text;
        const char* usage;  // null: no command
    } cases[] = {
        {"play_stop\n", "play_stop"},
        {"PLAY_STOP", nullptr},
        {" play_stop", nullptr},
        {"play_open_7", "play_open_N"},
        {"play_open_ +7x", "play_open_N"},
        {"play_open_", nullptr},
        {"play_open_x", nullptr},
        {"play_L_plus", "play_L_plus"},
        {"play_L_-3", "play_L_N"},
        {"listen_R_40", "listen_R_N"},
        {"rec_listen_-1", "rec_listen_N"},
        {"rec_seek_90", "rec_seek_N"},
        {"connect_2024-5-6_7:8:9", "connect_YYYY-MM-DD_hh:mm:ss"},
        {"connect_2024", "connect_YYYY-MM-DD_hh:mm:ss"},
        {"connect_", nullptr},
        {"system_quorvel-reboot", "system_quorvel-reboot"},
        {"status", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const p::CommandWord* found = p::findCommand(c.text);
        if (c.usage == nullptr) {
            EXPECT_EQ(found, nullptr) << c.text;
        } else {
            // Must end the test on null, since the next line reads through the pointer.
            ASSERT_NE(found, nullptr) << c.text;
            EXPECT_STREQ(found->usage, c.usage) << c.text;
        }
    }
    // Every word of the table, with a number where it takes one, is found as
    // itself, so no earlier word hides it.
    for (const p::CommandWord& c : p::kCommands) {
        const std::string text =
            c.kind == p::CommandKind::kPattern ? std::string(c.word) + "3" : c.word;
        // Compares addresses, not texts, so the loop has to bind c by reference; a copy would
        // never be equal. An earlier word that also matches returns another address and fails
        // here.
        EXPECT_EQ(p::findCommand(text.c_str()), &c) << text;
    }
}

TEST(ProtocolPorts, AreTheServiceDefaults) {
    // The client keeps port constants of its own; this ties them to the service's default
    // settings.
    const Settings defaults;
    EXPECT_EQ(defaults.control_port, p::kControlPort);
    EXPECT_EQ(defaults.stream_port, p::kStreamPort);
}

// The client against the service's real control loop, on an ephemeral port.
class ClientLoopTest : public test::ControlLoopFixture {
  protected:
    ClientLoopTest() {
        // The loop's own pace: a client of the local status port tells the
        // turns apart by the 100 ms sleep that begins each.
        svc.world.seams.sleep_us = [](unsigned us) { ::usleep(us); };
        ::testing::internal::CaptureStdout();  // the loop's echo lines
        thread_ = std::thread([this] { loop_->run(&stop_); });
    }
    ~ClientLoopTest() override {
        stop_ = true;
        thread_.join();
        ::testing::internal::GetCapturedStdout();
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ClientLoopTest, EachCommandGetsTheReplyThatAnswersIt) {
    ctl::ControlClient client(2000, ctl::PortKind::kControl);
    std::string error;
    ASSERT_TRUE(client.open("127.0.0.1", port_, error)) << error;
    p::Status s;
    ASSERT_TRUE(client.ask(p::kPollText, s, error)) << error;
    EXPECT_EQ(s.recmode, p::kRecStopped);
    // The loop keeps replying between datagrams; each answer must still show
    // its own command's effect.
    const char* toggles[] = {"rec_toggle_0", "rec_toggle_1", "rec_toggle_2", "rec_toggle_3"};
    std::uint32_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(client.ask(toggles[i], s, error)) << error;
        mask |= 1u << i;
        EXPECT_EQ(s.armed, mask) << toggles[i];
    }
    ASSERT_TRUE(client.ask("rec_record", s, error)) << error;
    EXPECT_EQ(s.recmode, p::kRecRecording);
    ASSERT_TRUE(client.ask("listen_L_3", s, error)) << error;
    EXPECT_EQ(s.listen_left, 3);
}

// On the local status port a datagram gets no reply of its own; the answer is
// the first reply that shows the command applied, also while an app on the
// control port sends datagrams of its own, and every reply follows the one
// before it.
TEST_F(ClientLoopTest, OnTheLocalPortEachAnswerShowsItsCommand) {
    std::jthread app([this](const std::stop_token& stop) {
        test::UdpPeer peer;
        while (!stop.stop_requested()) {
            peer.sendTo(port_, "hello");
            peer.sendTo(port_, "hello");
            std::this_thread::sleep_for(std::chrono::milliseconds(70));
        }
    });
    ctl::ControlClient client(2000, ctl::PortKind::kLocal);
    std::string error;
    ASSERT_TRUE(client.open("127.0.0.1", local_port_, error)) << error;
    p::Status s;
    ASSERT_TRUE(client.ask(p::kPollText, s, error)) << error;
    std::uint32_t mask = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string text = "rec_toggle_" + std::to_string(i);
        ASSERT_TRUE(client.ask(text, s, error)) << error;
        mask |= 1u << i;
        EXPECT_EQ(s.armed, mask) << text;
    }
    int continuous = 0;
    for (int i = 0; i < 10; ++i) {
        bool followed = false;
        ASSERT_EQ(client.next(s, 1000, error, &followed), ctl::ControlClient::Next::kStatus);
        continuous += followed;
    }
    EXPECT_EQ(continuous, 10);
}

TEST(ControlClient, ErrorsSayWhatWentWrong) {
    test::UdpPeer fake;  // a port that never answers, then answers wrongly
    ctl::ControlClient client(200, ctl::PortKind::kControl);
    std::string error;
    ASSERT_TRUE(client.open("127.0.0.1", fake.port(), error)) << error;
    p::Status s;
    EXPECT_FALSE(client.ask("status", s, error));
    EXPECT_EQ(error, "no answer from 127.0.0.1:" + std::to_string(fake.port()) + " within 0.2 s");

    // The fake learns the client's address from that datagram and answers wrongly.
    sockaddr_in from{};
    // recvfrom reads len as the size of from and overwrites it with the size of the address, so it
    // has to be set beforehand.
    socklen_t len = sizeof from;
    char text[16];
    ASSERT_GT(::recvfrom(fake.fd(), text, sizeof text, 0, reinterpret_cast<sockaddr*>(&from), &len),
              0);
    ::sendto(fake.fd(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&from), len);
    EXPECT_EQ(client.next(s, 1000, error), ctl::ControlClient::Next::kError);
    EXPECT_EQ(error, "the reply from 127.0.0.1:" + std::to_string(fake.port()) +
                         " is not a status: 5 bytes instead of 512");

    // The right length gets past the size check, so the error must come from the first byte: 'x'
    // is 0x78.
    std::string wrong(kStatusBytes, 'x');
    ::sendto(fake.fd(), wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    EXPECT_EQ(client.next(s, 1000, error), ctl::ControlClient::Next::kError);
    EXPECT_NE(error.find("begins with 0x78 instead of 'd'"), std::string::npos) << error;
}

}  // namespace
}  // namespace quorvel
