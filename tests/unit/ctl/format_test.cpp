/*
 * Checks the text and JSON that quorvel-ctl prints, and how it reads its command line, mostly from
 * tables of input and expected output. The formatting tests pass plain numbers or the fixed status
 * from knownStatus() straight to the formatters, so they need no service. The command line tests
 * run runCtl() inside the test process through ctl(), which captures both output streams and the
 * exit status. Arguments that parse are recognised by a failed connection to a port where nothing
 * listens, refused ones by the usage status. The port choice is tested directly on an Options
 * value.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "cli.h"
#include "format.h"
#include "protocol/client.h"

namespace quorvel::ctl {
namespace {

namespace p = protocol;

// The edges of the number formatters. Positions are cut to the millisecond, not rounded: 47999
// frames at 48000 Hz are 0.99998 s and show as .999. Hours do not wrap at a day, so the largest
// 32-bit count gives 24:51:18.485. A rate of 0 gives dashes, as there is nothing to divide by.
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

    // A reading of 0 MiB is ambiguous, so zero_for_s tells how many seconds it has stood at 0:
    // after 3 s it still counts as not measured, after 12 s as a full disk, and -1 leaves both
    // open. From 1024 MiB on, the unit changes to GiB with one decimal.
    struct Space {
        std::int32_t mib;
        int zero_for_s;
        const char* text;
    } spaces[] = {{-1, -1, "unknown (the disk cannot be measured)"},
                  {0, -1, "0 MiB (not measured yet, or full)"},
                  {0, 3, "not measured yet"},
                  {0, 12, "0 MiB (full)"},
                  {1023, -1, "1023 MiB"},
                  {1024, -1, "1.0 GiB"},
                  {1536, -1, "1.5 GiB"},
                  {953674, -1, "931.3 GiB"}};
    for (const auto& c : spaces) EXPECT_EQ(formatSpace(c.mib, c.zero_for_s), c.text);

    // Counted from 1, as on the interface and in the track file names.
    struct Set {
        // Bit n stands for channel n + 1, and neighbours join into a range. 0x00000A05 has bits 0,
        // 2, 9 and 11 set, hence 1, 3, 10, 12; 0x8000000F has bits 0 to 3 and bit 31.
        std::uint32_t mask;
        const char* text;
    } sets[] = {{0, "none"},
                {1, "1"},
                {0x8000000Fu, "1-4, 32"},
                {0xFFFFFFFFu, "1-32"},
                {0x00000A05u, "1, 3, 10, 12"}};
    for (const auto& c : sets) EXPECT_EQ(formatChannelSet(c.mask), c.text);

    // A loss of 40 ms reads "0.0 s", which keeps it apart from no loss at all, "0 s". The unit is
    // chosen before rounding, so 59999 ms stays in seconds and becomes "60.0 s". From an hour on
    // the seconds are dropped: 3725000 ms is 1 h 2 min 5 s and shows as 1 h 2 min.
    struct Lost {
        std::uint32_t ms;
        const char* text;
    } lost[] = {{0, "0 s"},
                {40, "0.0 s"},
                {2345, "2.3 s"},
                {59999, "60.0 s"},
                {65000, "1 min 5 s"},
                {3725000, "1 h 2 min"},
                {4294967295u, "1193 h 2 min"}};
    for (const auto& c : lost) EXPECT_EQ(formatLostTime(c.ms), c.text) << c.ms;
}

// Free space over armed inputs x rate x 3 bytes.
TEST(Format, RecordingTimeLeft) {
    // The bits of armed are counted, not their positions. The 953674 MiB case is about 10^12
    // bytes, more than 32 bits hold; divided by 32 x 96000 x 3 = 9216000 bytes a second it gives
    // 108506 s, or 30:08:26. With no armed input or no rate the divisor would be 0, so words take
    // the place of a time.
    struct Case {
        std::int32_t mib;
        std::uint32_t armed, rate;
        int zero_for_s;
        const char* text;
    } cases[] = {
        {1024, 0x3, 48000, -1, "1:02:08"},             // 2^30 / 288000 = 3728.3 s
        {1024, 0x1, 48000, -1, "2:04:16"},             // one input: twice as long
        {953674, 0xFFFFFFFFu, 96000, -1, "30:08:26"},  // 32 inputs at 96 kHz
        {1024, 0, 48000, -1, "no input armed"},
        {1024, 0x1, 0, -1, "no sample rate yet"},
        {-1, 0x1, 48000, -1, "free space not measured"},
        {0, 0x1, 48000, 2, "free space not measured"},
        {0, 0x1, 48000, 20, "0:00:00"},  // a full disk
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatTimeLeft(c.mib, c.armed, c.rate, c.zero_for_s), c.text) << c.mib;
}

// Levels run from 0 to 1 over a 48 dB scale, so 64 lies at about 0.87, not at one half.
TEST(Format, MeterLevelsOnADbScale) {
    EXPECT_EQ(p::meterLevel(p::kMeterSilent), 0.0);
    EXPECT_GT(p::meterLevel(p::kMeterFaint), 0.0);  // a live but faint input shows
    EXPECT_LT(p::meterLevel(p::kMeterFaint), p::meterLevel(1));
    EXPECT_NEAR(p::meterLevel(127), 1.0, 0.01);
    EXPECT_NEAR(p::meterLevel(64), 1.0 - 6.02 / 48, 0.01);  // half scale: -6 dB
    // One character per channel on the same dB scale: 127 gives 9, 64 gives 8 and 1 gives 1. Byte
    // 255 prints a dot, while 0 prints the digit 0, as do the 27 elements the initializer leaves
    // out.
    EXPECT_EQ(meterStrip(std::array<std::uint8_t, 32>{127, 0, 64, 255, 1}.data()),
              "908.1" + std::string(27, '0'));
}

// A file name on a USB stick must not steer the operator's terminal.
TEST(Format, NamesCannotSteerTheTerminal) {
    // One question mark replaces a whole control character, not each of its bytes: C2 9B is a
    // single character in UTF-8. Other valid UTF-8 passes unchanged, and a byte that is not UTF-8
    // becomes U+FFFD. Some literals are split because a hex escape takes in all hex digits after
    // it, so the "b" after \x07 would join the escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"take 1.wav", "take 1.wav"},
        {"a\x1b]0;owned\x07"
         "b",
         "a?]0;owned?b"},
        {"\xC2\x9B"
         "2J",
         "?2J"},  // the one-character CSI
        {"del\x7F", "del?"},
        {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(displayText(c.in), c.out) << c.in;
    p::MediaEntry e{2, "\x1b[2Jevil.mp3", 0, p::kKindAudio};
    // The whole list line is checked too, so the name must be cleaned on the way into it. A length
    // of 0 leaves the time column blank.
    EXPECT_EQ(formatEntry(e, 48000), "  2  audio                ?[2Jevil.mp3");
}

// The status that the tests below share; their expected strings are worked out from these numbers,
// so a change here has to be carried into them.
p::Status knownStatus() {
    p::Status s;
    s.rate = 48000;
    s.recmode = p::kRecRecording;
    // 83 s and 21888 / 48000 = 0.456 s, shown as 0:01:23.456.
    s.rectime = 48000 * 83 + 21888;
    s.samples_lost = 3;
    s.lost_ms = 2345;
    s.recname = "track_2024-01-31_123456_";
    s.armed = 0x0000000Fu;
    s.listen_left = 6;
    s.listen_right = 7;
    // -1 switches the single-channel monitor off, so the pair 6 and 7 is what gets reported,
    // counted from 1 as 7 / 8.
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
    // The time left follows from the other fields: 1843 MiB over 4 inputs x 48000 x 3 bytes is
    // 3355 s, or 0:55:55.
    for (const char* line :
         {"rate         48000 Hz\n", "recorder     recording  0:01:23.456\n",
          "recording    recording  track_2024-01-31_123456_  0:01:23.456\n", "armed        1-4\n",
          "monitor      inputs 7 / 8\n", "player       idle  0:00:00.000  entry 0\n",
          "outputs      1 / 2\n", "lost         3   lost 2.3 s\n", "update       40 %\n",
          "free space   1.8 GiB\n", "time left    0:55:55\n",
          "list entry     3  mp3     0:03:12.000  song \"one\".mp3\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;

    const std::string json = statusJson(s);
    // Fields are searched one by one, so new ones can be added without touching this list, except
    // inside the fragments that span neighbours. Silent meters are null, as they have no dB value,
    // and the quotes in the entry's name must come out escaped.
    for (const char* field :
         {"\"rate\":48000", "\"recmode_name\":\"recording\"", "\"rectime_text\":\"0:01:23.456\"",
          "\"armed_inputs\":[1,2,3,4]", "\"monitor_pair\":[7,8]", "\"monitor_mono\":null",
          "\"player_outputs\":[1,2]", "\"chosen_entry\":0", "\"free_mib\":1843",
          "\"samples_lost\":3,\"lost_ms\":2345", "\"in_db\":[-0.1,null,-6.0,null",
          "\"entry\":{\"index\":3,\"name\":\"song \\\"one\\\".mp3\",\"kind\":3",
          "\"seconds\":192.000}"})
        EXPECT_NE(json.find(field), std::string::npos) << field << "\nin: " << json;
    EXPECT_EQ(json.back(), '\n');

    // The single-channel monitor and no entry chosen (an empty list leaves -1).
    p::Status m = s;
    m.rec_listen = 4;
    // 255 is -1 read as an unsigned byte. It must not be shown as an entry number.
    m.playfilenumber = 255;
    EXPECT_NE(formatStatus(m).find("monitor      input 5 on both sides\n"), std::string::npos);
    EXPECT_NE(formatStatus(m).find("  no entry chosen\n"), std::string::npos);
    EXPECT_NE(statusJson(m).find("\"monitor_mono\":5"), std::string::npos);
    EXPECT_NE(statusJson(m).find("\"chosen_entry\":null"), std::string::npos);
}

TEST(Format, RecordingLines) {
    p::Status s = knownStatus();
    EXPECT_EQ(formatRecording(s), "recording  track_2024-01-31_123456_  0:01:23.456");
    // From here the same status is changed step by step, so the order matters. While recording,
    // the time comes from rectime; once stopped, from reclength, where 48000 x 600 frames make 10
    // minutes.
    s.recmode = p::kRecStopped;
    s.recfilenumber = 4;
    s.reclength = 48000 * 600;
    EXPECT_EQ(formatRecording(s), "selected  track_2024-01-31_123456_  0:10:00.000");
    EXPECT_EQ(recordingJson(s),
              "{\"state\":\"selected\",\"name\":\"track_2024-01-31_123456_\",\"length\":28800000,"
              "\"length_text\":\"0:10:00.000\",\"rate\":48000}\n");
    // A zero length means unknown here and must not read as a recording of 0 s.
    s.reclength = 0;
    EXPECT_EQ(formatRecording(s),
              "selected  track_2024-01-31_123456_  length not known yet (until it is played)");
    s.recname.clear();
    EXPECT_EQ(formatRecording(s), "no recording");
    EXPECT_NE(recordingJson(s).find("\"state\":\"none\""), std::string::npos);
}

// Runs quorvel-ctl in process with args after "--port 1 --timeout 200" (a
// port where nothing listens), capturing what it prints.
struct CtlResult {
    int status;
    std::string out, err;
};
// With to_nowhere the port and timeout go in front of args, so a case can still give its own
// --port after them. Pass false where args must come first or the defaults are under test.
CtlResult ctl(const std::vector<const char*>& args, bool to_nowhere = true) {
    std::vector<char*> argv{const_cast<char*>("quorvel-ctl")};
    if (to_nowhere)
        for (const char* a : {"--port", "1", "--timeout", "200"})
            argv.push_back(const_cast<char*>(a));
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    // argv ends with a null pointer, as in main(), and the count passed to runCtl leaves it out.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = runCtl(static_cast<int>(argv.size()) - 1, argv.data());
    std::fflush(stdout);
    // Reading the results also ends both captures. GoogleTest allows one capture per stream at a
    // time, so this has to happen before the next call.
    CtlResult r{rc, ::testing::internal::GetCapturedStdout(),
                ::testing::internal::GetCapturedStderr()};
    return r;
}

TEST(CliArguments, UsageErrorsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::vector<const char*> args;
        const char* message;  // null: valid, and sent to port 1, where nothing listens
    } cases[] = {
        {{"send", "play_stopp"}, nullptr},                 // a prefix command
        {{"status", "--json", "--timeout=200"}, nullptr},  // options after the command
        {{"watch", "--count=2"}, nullptr},
        {{"send", "rec_recrod"}, "unknown command 'rec_recrod'"},
        {{"send"}, "give at least one command"},
        {{"--port", "0", "status"}, "--port takes a port from 1 to 65535, not '0'"},
        {{"--port=70000", "status"}, "--port takes a port from 1 to 65535, not '70000'"},
        {{"status", "--port=x"}, "--port takes a port from 1 to 65535, not 'x'"},
        {{"--timeout", "0", "ls"}, "--timeout takes milliseconds from 1 to 3600000"},
        {{"--bogus", "status"}, "unknown option '--bogus' (see quorvel-ctl --help)"},
        {{"status", "--bogus=1"},
         "unknown option '--bogus' for status (see quorvel-ctl status --help)"},
        {{"ls", "-x"}, "unknown option '-x' for ls"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"status", "extra"}, "status: takes no arguments besides its options, not 'extra'"},
        {{"watch", "--count", "0"},
         "--count takes a number of views from 1 to 1000000000, not '0'"},
        {{"watch", "--count=-3"}, "not '-3'"},
        {{"watch", "--count"}, "option '--count' needs a value for watch"},
        {{"monitor", "--mono", "33", "-o", "x.wav"},
         "--mono takes an input from 1 to 32, not '33'"},
        {{"monitor", "--left=0", "x.wav"}, "--left takes an input from 1 to 32, not '0'"},
        {{"monitor", "--mono", "1", "--left", "2", "-o", "x.wav"}, "exclude each other"},
        {{"monitor", "a.wav", "b.wav"}, "give one output"},
        {{"monitor", "--seconds=-1", "x.wav"}, "--seconds takes a positive number"},
        {{"help", "nope"}, "no command 'nope'"},
    };
    for (const auto& c : cases) {
        const CtlResult r = ctl(c.args);
        // kExitFailed shows that the arguments were accepted and the connection was tried; a
        // parsing error would give kExitUsage.
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, kExitFailed) << c.args[0] << ": " << r.err;
            EXPECT_NE(r.err.find("nothing is listening on 127.0.0.1:1"), std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.status, kExitUsage) << c.args[0] << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

TEST(CliArguments, HelpForEachCommand) {
    struct Case {
        std::vector<const char*> args;
        const char* text;
    } cases[] = {
        {{"--help"}, "Inputs and outputs are counted from 1"},
        {{"-h"}, "  ls          the media list"},
        {{"ls", "--help"}, "usage: quorvel-ctl ls [--json]"},
        {{"help", "monitor"}, "--mono=N"},
        {{"send", "-h"}, "rec_toggle_0 arms input 1"},
        {{"--help", "watch"}, "usage: quorvel-ctl watch"},
        {{"--version"}, "quorvel-ctl "},
    };
    for (const auto& c : cases) {
        const CtlResult r = ctl(c.args, false);
        EXPECT_EQ(r.status, kExitOk) << c.args[0];
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // Without arguments the usage text is an error: it goes to stderr with the usage status,
    // whereas --help prints to stdout and succeeds.
    const CtlResult none = ctl({}, false);
    EXPECT_EQ(none.status, kExitUsage);
    EXPECT_NE(none.err.find("usage: quorvel-ctl"), std::string::npos);
}

// send --help explains every command word, each once, in the words of the
// table the manual page and the page's tooltips are made from.
TEST(CliArguments, SendHelpExplainsEveryCommandWord) {
    const CtlResult r = ctl({"send", "--help"}, false);
    ASSERT_EQ(r.status, kExitOk);
    // Line wrapping depends on the layout, so it is flattened before the search.
    std::string flat;  // the help with its line breaks and indents as single blanks
    for (char c : r.out) {
        if (c == '\n' || c == ' ') {
            if (!flat.empty() && flat.back() != ' ') flat += ' ';
        } else {
            flat += c;
        }
    }
    for (const p::CommandWord& w : p::kCommands) {
        // The blanks at both ends make the entry match whole words only, not the tail of a longer
        // command.
        const std::string entry = std::string(" ") + w.usage + " " + w.help + " ";
        const std::size_t at = flat.find(entry);
        EXPECT_NE(at, std::string::npos) << entry;
        // If the entry was not found, at is npos and at + 1 wraps to 0, so this search runs from
        // the start and finds nothing either.
        EXPECT_EQ(flat.find(entry, at + 1), std::string::npos) << "twice: " << entry;
    }
}

// The variables belong to the whole test process, so they are unset at the end. The checks are
// EXPECT, which carries on after a failure, so that cleanup is still reached.
TEST(CliArguments, EnvironmentGivesTheDefaultsAndOptionsWin) {
    ::setenv("QUORVEL_HOST", "localhost", 1);
    ::setenv("QUORVEL_PORT", "1", 1);
    CtlResult r = ctl({"--timeout", "200", "status"}, false);
    EXPECT_NE(r.err.find("nothing is listening on localhost:1"), std::string::npos) << r.err;
    ::setenv("QUORVEL_PORT", "2", 1);
    // The host still comes from the environment while the option replaces port 2.
    r = ctl({"status", "--port=1", "--timeout=200"}, false);
    EXPECT_NE(r.err.find("localhost:1"), std::string::npos) << r.err;
    ::setenv("QUORVEL_PORT", "http", 1);
    r = ctl({"status"}, false);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_NE(r.err.find("QUORVEL_PORT is not a port from 1 to 65535: 'http'"), std::string::npos);
    ::unsetenv("QUORVEL_HOST");
    ::unsetenv("QUORVEL_PORT");
}

// A loopback host without a port selects the local status port. A port that was given is kept, and
// in these cases is spoken to as a control port even on loopback.
TEST(CliArguments, TheLocalBoardIsAskedOnTheLocalStatusPort) {
    struct Case {
        const char* host;
        int port;  // 0: not given
        std::uint16_t expected;
        PortKind kind;
    } cases[] = {
        {"127.0.0.1", 0, p::kLocalPort, PortKind::kLocal},
        {"localhost", 0, p::kLocalPort, PortKind::kLocal},
        {"::1", 0, p::kLocalPort, PortKind::kLocal},
        {"127.0.1.1", 0, p::kLocalPort, PortKind::kLocal},
        {"192.168.1.20", 0, p::kControlPort, PortKind::kControl},
        {"board.local", 0, p::kControlPort, PortKind::kControl},
        {"127.0.0.1", p::kControlPort, p::kControlPort, PortKind::kControl},
        {"127.0.0.1", 4000, 4000, PortKind::kControl},
    };
    for (const auto& c : cases) {
        Options opt;
        opt.host = c.host;
        if (c.port) opt.port = static_cast<std::uint16_t>(c.port);
        // The flag is passed separately because the number in opt.port does not tell whether the
        // user gave it.
        choosePort(opt, c.port != 0);
        EXPECT_EQ(opt.port, c.expected) << c.host;
        EXPECT_EQ(opt.kind, c.kind) << c.host;
    }
}

}  // namespace
}  // namespace quorvel::ctl
