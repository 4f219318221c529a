#include <gtest/gtest.h>

#include "cli.h"
#include "format.h"
#include "media_list.h"

namespace quorvel::ctl {
namespace {

namespace p = protocol;

TEST(Format, PositionsSpaceAndChannelSets) {
    struct Position {
        std::uint32_t frames, rate;
        const char* text;
    } positions[] = {
        {0, 48000, "0:00:00.000"},
        {47999, 48000, "0:00:00.999"},
        {48000 * 3661 + 24000, 48000, "1:01:01.500"},
        {44100 * 59, 44100, "0:00:59.000"},
        {4294967295u, 48000, "24:51:18.485"},
        {1000, 0, "-:--:--.---"},
    };
    for (const auto& c : positions) EXPECT_EQ(formatPosition(c.frames, c.rate), c.text);

    struct Space {
        std::int32_t mib;
        const char* text;
    } spaces[] = {{-1, "unknown"},   {0, "0 MiB"},      {1023, "1023 MiB"},
                  {1024, "1.0 GiB"}, {1536, "1.5 GiB"}, {953674, "931.3 GiB"}};
    for (const auto& c : spaces) EXPECT_EQ(formatSpace(c.mib), c.text);

    struct Set {
        std::uint32_t mask;
        const char* text;
    } sets[] = {{0, "none"},
                {1, "0"},
                {0x8000000Fu, "0-3, 31"},
                {0xFFFFFFFFu, "0-31"},
                {0x00000A05u, "0, 2, 9, 11"}};
    for (const auto& c : sets) EXPECT_EQ(formatChannelSet(c.mask), c.text);
}

TEST(Format, MeterLevelsOnADbScale) {
    EXPECT_EQ(meterLevel(p::kMeterSilent), 0.0);
    EXPECT_GT(meterLevel(p::kMeterFaint), 0.0);  // a live but faint input shows
    EXPECT_LT(meterLevel(p::kMeterFaint), meterLevel(1));
    EXPECT_NEAR(meterLevel(127), 1.0, 0.01);
    EXPECT_NEAR(meterLevel(64), 1.0 - 6.02 / 48, 0.01);  // half scale: -6 dB
    EXPECT_EQ(meterStrip(std::array<std::uint8_t, 32>{127, 0, 64, 255, 1}.data()),
              "908.1" + std::string(27, '0'));
}

TEST(Format, JsonStringsAreAlwaysValid) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\u0009here\\u000a\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
        {"cut\xC3", "\"cut\xEF\xBF\xBD\""},
        {"over\xC0\xAF", "\"over\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"sur\xED\xA0\x80", "\"sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

// A file name on a USB stick must not steer the operator's terminal.
TEST(Format, NamesCannotSteerTheTerminal) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"take 1.wav", "take 1.wav"},
        {"a\x1b]0;owned\x07" "b", "a?]0;owned?b"},
        {"\xC2\x9B"
         "2J",
         "?2J"},  // the one-character CSI
        {"del\x7F", "del?"},
        {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(displayText(c.in), c.out) << c.in;
    p::MediaEntry e{2, "\x1b[2Jevil.mp3", 0, p::kKindAudio};
    EXPECT_EQ(formatEntry(e, 48000), "  2  audio                ?[2Jevil.mp3");
}

p::Status knownStatus() {
    p::Status s;
    s.rate = 48000;
    s.recmode = p::kRecRecording;
    s.rectime = 48000 * 83 + 21888;
    s.recname = "track_2024-01-31_123456_";
    s.armed = 0x0000000Fu;
    s.listen_left = 6;
    s.listen_right = 7;
    s.rec_listen = -1;
    s.playmode = p::kPlayIdle;
    s.play_left = 0;
    s.play_right = 1;
    s.leftspace_mib = 1843;
    s.update_state = 40;
    for (auto& m : s.rec_meters) m = p::kMeterSilent;
    for (auto& m : s.play_meters) m = p::kMeterSilent;
    s.rec_meters[0] = 127;
    s.rec_meters[2] = 64;
    s.has_entry = true;
    s.entry = {3, "song \"one\".mp3", 48000 * 192, p::kKindMp3};
    return s;
}

TEST(Format, StatusInWordsAndAsJson) {
    const p::Status s = knownStatus();
    const std::string text = formatStatus(s);
    for (const char* line :
         {"rate         48000 Hz\n", "recorder     recording  0:01:23.456\n",
          "recording    recording  track_2024-01-31_123456_  0:01:23.456\n", "armed        0-3\n",
          "monitor      inputs 6 / 7\n", "update       40 %\n", "free space   1.8 GiB\n",
          "list entry     3  mp3     0:03:12.000  song \"one\".mp3\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;

    const std::string json = statusJson(s);
    for (const char* field :
         {"\"rate\":48000", "\"recmode_name\":\"recording\"", "\"rectime_text\":\"0:01:23.456\"",
          "\"armed\":[0,1,2,3]", "\"rec_listen\":-1", "\"free_mib\":1843",
          "\"in_db\":[-0.1,null,-6.0,null",
          "\"entry\":{\"index\":3,\"name\":\"song \\\"one\\\".mp3\",\"kind\":3"})
        EXPECT_NE(json.find(field), std::string::npos) << field << "\nin: " << json;
    EXPECT_EQ(json.back(), '\n');
}

TEST(Format, RecordingLines) {
    p::Status s = knownStatus();
    EXPECT_EQ(formatRecording(s), "recording  track_2024-01-31_123456_  0:01:23.456");
    s.recmode = p::kRecStopped;
    s.recfilenumber = 4;
    s.reclength = 48000 * 600;
    EXPECT_EQ(formatRecording(s), "selected 4  track_2024-01-31_123456_  0:10:00.000");
    s.reclength = 0;
    EXPECT_EQ(formatRecording(s), "selected 4  track_2024-01-31_123456_  length not known yet");
    s.recname.clear();
    EXPECT_EQ(formatRecording(s), "no recording");
}

// One reply's paging step: the entry index, or -1 (none) or -2 (restart).
p::Status page(int index, const char* name = "x") {
    p::Status s;
    s.list_counter = static_cast<std::uint8_t>(index);
    if (index >= 0) {
        s.has_entry = true;
        s.entry = {index, name, 0, p::kKindDirectory};
    }
    return s;
}

TEST(MediaListPaging, CompleteAfterOneFullCycle) {
    struct Case {
        const char* what;
        std::vector<int> counters;
        int length;  // -1: not complete
    } cases[] = {
        {"from the restart", {-2, -1, 0, 1, 2, -1}, 3},
        {"joined mid-cycle", {1, 2, -1, 0}, 3},
        {"restart is no end", {-2, -1}, -1},
        {"empty list", {-2, -1, -1}, 0},
        {"an entry missed to another client", {-1, 0, 2, -1, 0}, -1},
        {"the missed entry on the next cycle", {-1, 0, 2, -1, 0, 1}, 3},
        {"the list grew", {-1, 0, -1, 0, 1}, -1},
        {"and shrank", {-1, 0, 1, 2, -1, 0, -1}, 1},
    };
    for (const auto& c : cases) {
        MediaList list;
        for (int counter : c.counters) list.update(page(counter));
        EXPECT_EQ(list.complete(), c.length >= 0) << c.what;
        if (c.length >= 0) {
            EXPECT_EQ(list.length(), c.length) << c.what;
            EXPECT_EQ(static_cast<int>(list.entries().size()), c.length) << c.what;
        }
    }
}

TEST(CliArguments, UsageErrorsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"send", "play_stopp"}, nullptr},  // a prefix command: fine, but port 1 refuses
        {{"send", "rec_recrod"}, "unknown command 'rec_recrod'"},
        {{"send"}, "give at least one command"},
        {{"--port", "0", "status"}, "not a port"},
        {{"--bogus", "status"}, "unknown option '--bogus'"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"monitor", "--mono", "32", "-o", "x.wav"}, "from 0 to 31"},
        {{"monitor", "--mono", "1", "--left", "2", "-o", "x.wav"}, "exclude each other"},
        {{"status", "--yaml"}, "unknown argument '--yaml'"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("quorvel-ctl"), const_cast<char*>("--port"),
                                const_cast<char*>("1"), const_cast<char*>("--timeout"),
                                const_cast<char*>("200")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        const int rc = runCtl(static_cast<int>(argv.size()) - 1, argv.data());
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.message == nullptr) {
            EXPECT_EQ(rc, kExitFailed) << err;
            EXPECT_NE(err.find("nothing is listening on 127.0.0.1:1"), std::string::npos) << err;
        } else {
            EXPECT_EQ(rc, kExitUsage) << c.args[0];
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace quorvel::ctl
