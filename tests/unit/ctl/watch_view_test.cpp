#include <algorithm>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "watch_view.h"

namespace quorvel::ctl {
namespace {

namespace p = protocol;

const std::string kFull = "\xE2\x96\x88";  // a full block

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Display columns of a UTF-8 line (every character is one column here).
int columns(const std::string& line) {
    int n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

// The character in display column col of line; lines end without blanks.
std::string at(const std::string& line, int col) {
    int n = 0;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t len = 1;
        while (i + len < line.size() && (static_cast<unsigned char>(line[i + len]) & 0xC0) == 0x80)
            ++len;
        if (n++ == col) return line.substr(i, len);
        i += len;
    }
    return " ";
}

class WatchViewTest : public ::testing::Test {
  protected:
    WatchViewTest() {
        s.rate = 48000;
        s.recmode = p::kRecRecording;
        s.rectime = 48000 * 61;
        s.recname = "track_2024-01-31_123456_";
        s.armed = 0x00000003u;
        s.listen_left = 6;
        s.listen_right = 7;
        s.playmode = p::kPlayPlaying;
        s.playtime = 48000 * 2;
        s.playfilenumber = 1;
        s.play_left = 2;
        s.play_right = 3;
        s.leftspace_mib = 512;
        s.update_state = 0;
        for (auto& m : s.rec_meters) m = p::kMeterSilent;
        for (auto& m : s.play_meters) m = p::kMeterSilent;
        s.rec_meters[0] = 127;  // full scale
        s.rec_meters[31] = 64;  // -6 dB
        s.play_meters[5] = p::kMeterFaint;
        const char* names[] = {"Live", "song.mp3", "take.wav"};
        const std::uint8_t kinds[] = {p::kKindDirectory, p::kKindMp3, p::kKindWav};
        for (int i = 0; i < 3; ++i) {
            p::Status r;
            r.list_counter = static_cast<std::uint8_t>(i);
            r.has_entry = true;
            r.entry = {i, names[i], static_cast<std::uint32_t>(48000 * 10 * i), kinds[i]};
            list.update(r, i > 0);
        }
        p::Status none;
        none.list_counter = p::kListNoEntry;
        list.update(none, true);
        info.service = "127.0.0.1:20333";
    }

    p::Status s;
    p::MediaList list;
    WatchInfo info;
    MeterHold hold;
};

// Bars start in column 6, two columns per channel.
constexpr int kBar = 6;
const int kInTop = 6;  // the input bank's clip row
const int kOutTop = kInTop + kMeterRows + 3;

TEST_F(WatchViewTest, KnownStatusRendersAsExpected) {
    hold.update(s, 0);
    const auto lines = linesOf(renderWatch(s, list, info, hold));
    ASSERT_GE(lines.size(), static_cast<std::size_t>(kOutTop + kMeterRows + 3 + 4));
    EXPECT_EQ(lines[0], "Quorvel 127.0.0.1:20333   rate 48000 Hz   lost 0 (0 s)");
    EXPECT_EQ(lines[1],
              "rec   recording  0:01:01.000   recording  track_2024-01-31_123456_  0:01:01.000");
    EXPECT_EQ(lines[2], "play  playing    0:00:02.000   song.mp3");
    // 512 MiB for 2 inputs of 3 bytes at 48 kHz: 1864 s.
    EXPECT_EQ(lines[3], "free  512 MiB    time left 0:31:04   armed 1-2");
    // Inputs and outputs counted from 1: the wire's 6, 7 and 2, 3.
    EXPECT_EQ(lines[4], "      monitor inputs 7+8   file player on outputs 3+4");

    // Input bank: input 1 at full scale (clipping), input 32 at -6 dB, on a
    // scale of 8 dB a row.
    EXPECT_EQ(lines[kInTop], "clip  !");
    for (int row = 0; row < kMeterRows; ++row) {
        const std::string& line = lines[kInTop + 1 + static_cast<std::size_t>(row)];
        EXPECT_EQ(at(line, kBar), kFull) << "input 1, row " << row;
        EXPECT_EQ(at(line, kBar + 2), " ") << "input 2 is silent, row " << row;
    }
    EXPECT_EQ(lines[kInTop + 1].substr(0, kBar), "  0dB ");
    EXPECT_EQ(lines[kInTop + 2].substr(0, kBar), " -8dB ");
    EXPECT_EQ(lines[kInTop + kMeterRows].substr(0, kBar), "-40dB ");
    // -6 dB of a 48 dB scale: 42 of 48 steps, two eighths into the top row.
    EXPECT_EQ(at(lines[kInTop + 1], kBar + 62), "\xE2\x96\x82");
    EXPECT_EQ(at(lines[kInTop + 2], kBar + 62), kFull);
    EXPECT_EQ(lines[kInTop + kMeterRows + 1],
              "in    1       5       9       13      17      21      25      29    32");
    // Marks: armed 1 and 2, the monitored pair 7 (L) and 8 (R).
    EXPECT_EQ(lines[kInTop + kMeterRows + 2], "      * *         L R");

    // Output bank: the faint output 6 shows its lowest step only.
    EXPECT_EQ(lines[kOutTop], "clip");
    EXPECT_EQ(at(lines[kOutTop + kMeterRows], kBar + 10), "\xE2\x96\x81");
    EXPECT_EQ(at(lines[kOutTop + kMeterRows - 1], kBar + 10), " ");
    EXPECT_EQ(lines[kOutTop + kMeterRows + 1].substr(0, 4), "out ");
    EXPECT_EQ(lines[kOutTop + kMeterRows + 2], "          L R");

    const int list_top = kOutTop + kMeterRows + 3;
    EXPECT_EQ(lines[list_top], "media list: 3 entries");
    EXPECT_EQ(lines[list_top + 1], "    0  folder               Live/");
    EXPECT_EQ(lines[list_top + 2], ">   1  mp3     0:00:10.000  song.mp3");
    EXPECT_EQ(lines[list_top + 3], "    2  wav     0:00:20.000  take.wav");
}

// The peak of the last 2 s stays as a line above the falling bar; a meter at
// full scale leaves its clip mark for 3 s.
TEST_F(WatchViewTest, PeaksAreHeldAndClipsMarked) {
    struct Step {
        double at_s;
        std::uint8_t meter;  // input 1
        bool peak_shown;     // a peak line above the bar
        bool clip;
    } steps[] = {
        {0.0, 127, false, true}, {0.2, 16, true, true},   // -18 dB: the peak at 0 dB stays
        {1.9, 16, true, true},   {2.1, 16, false, true},  // older than 2 s
        {3.1, 16, false, false},
    };
    for (const Step& st : steps) {
        s.rec_meters[0] = st.meter;
        hold.update(s, st.at_s);
        const auto lines = linesOf(renderWatch(s, list, info, hold));
        EXPECT_EQ(at(lines[kInTop + 1], kBar) == "\xE2\x94\x80", st.peak_shown) << st.at_s;
        EXPECT_EQ(at(lines[kInTop], kBar) == "!", st.clip) << st.at_s;
    }
}

TEST_F(WatchViewTest, SaysWhatTheCodesMean) {
    struct Case {
        const char* what;
        void (*change)(p::Status&, WatchInfo&);
        const char* expected;
    } cases[] = {
        {"an empty list leaves no file chosen",
         [](p::Status& st, WatchInfo&) { st.playfilenumber = 255; }, "   no file chosen"},
        {"an entry not listed yet", [](p::Status& st, WatchInfo&) { st.playfilenumber = 7; },
         "   entry 7 (not listed yet)"},
        {"a mode this client does not know", [](p::Status& st, WatchInfo&) { st.playmode = 9; },
         "play  unknown mode 9"},
        {"free space before the first measurement",
         [](p::Status& st, WatchInfo& i) {
             st.leftspace_mib = 0;
             i.zero_space_seconds = 1;
         },
         "free  not measured yet   time left free space not measured"},
        {"a full disk",
         [](p::Status& st, WatchInfo& i) {
             st.leftspace_mib = 0;
             i.zero_space_seconds = 30;
         },
         "free  0 MiB (full)   time left 0:00:00"},
        {"no input armed", [](p::Status& st, WatchInfo&) { st.armed = 0; },
         "time left no input armed   armed none"},
        {"the updater's progress", [](p::Status& st, WatchInfo&) { st.update_state = 40; },
         "lost 0 (0 s)   update 40 %"},
        {"a clock before the build",
         [](p::Status&, WatchInfo& i) {
             i.board_year = 1970;
             i.build_year = 2025;
         },
         "clock the board's clock looks unset (it says 1970)"},
        {"the single-channel monitor", [](p::Status& st, WatchInfo&) { st.rec_listen = 9; },
         "monitor input 10 on both"},
    };
    for (const auto& c : cases) {
        p::Status st = s;
        WatchInfo i = info;
        c.change(st, i);
        i.width = 200;
        const std::string view = renderWatch(st, list, i, hold);
        EXPECT_NE(view.find(c.expected), std::string::npos) << c.what << "\n" << view;
    }
    // A clock from the build's year on is left alone.
    info.board_year = info.build_year = 2025;
    EXPECT_EQ(renderWatch(s, list, info, hold).find("clock"), std::string::npos);
    EXPECT_EQ(yearOfRecording("track_2024-01-31_123456_"), 2024);
    EXPECT_EQ(yearOfRecording("take.wav"), 0);
}

TEST_F(WatchViewTest, FitsTheTerminalAndShowsASilentService) {
    info.width = 40;
    info.height = 12;
    info.silent_seconds = 3;
    const auto lines = linesOf(renderWatch(s, list, info, hold));
    EXPECT_EQ(lines.size(), 12u);
    for (const auto& line : lines) EXPECT_LE(columns(line), 40) << line;
    info.width = 200;
    info.height = 100;
    const std::string wide = renderWatch(s, list, info, hold);
    EXPECT_NE(wide.find("NO ANSWER for 3 s"), std::string::npos);

    // The single-channel monitor is marked M in place of the pair.
    s.rec_listen = 9;
    const auto mono = linesOf(renderWatch(s, list, info, hold));
    EXPECT_EQ(mono[kInTop + kMeterRows + 2], "      * *               M");
}

// An 80x24 terminal holds the whole view: the top line, both meter banks with
// their numbers and marks, and the list with entries, drawn without the line
// end after the last row that would scroll the top line away.
TEST_F(WatchViewTest, An80By24TerminalGetsTheCompactViewWhole) {
    info.width = 80;
    info.height = 24;
    s.samples_lost = 2;
    s.lost_ms = 2300;
    hold.update(s, 0);
    for (const bool unset_clock : {false, true}) {
        SCOPED_TRACE(unset_clock ? "with the clock line" : "without it");
        info.board_year = unset_clock ? 1970 : 0;
        info.build_year = 2024;
        const std::string frame = renderWatch(s, list, info, hold);
        const auto lines = linesOf(frame);
        ASSERT_LE(lines.size(), 24u);
        for (const auto& line : lines) EXPECT_LE(columns(line), 80) << line;
        EXPECT_EQ(lines[0], "Quorvel 127.0.0.1:20333   rate 48000 Hz   lost 2 (2.3 s)");
        auto row = [&](const std::string& start) {
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (lines[i].rfind(start, 0) == 0) return static_cast<int>(i);
            return -1;
        };
        const int in = row("in    1"), out = row("out   1"), title = row("media list: ");
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        ASSERT_GE(title, 0);
        // Three rows of 16 dB: input 1 at full scale fills them, input 32 at -6 dB
        // (three 2 dB steps below the top) leaves its top row five eighths full.
        EXPECT_EQ(lines[in - 3].substr(0, kBar), "  0dB ");
        EXPECT_EQ(lines[in - 1].substr(0, kBar), "-32dB ");
        for (int r = in - 3; r < in; ++r) EXPECT_EQ(at(lines[r], kBar), kFull) << r;
        EXPECT_EQ(at(lines[in - 3], kBar + 62), "\xE2\x96\x85");
        EXPECT_EQ(lines[in + 1], "      * *         L R");
        EXPECT_EQ(lines[out + 1], "          L R");
        EXPECT_EQ(lines.back(), "    2  wav     0:00:20.000  take.wav");
        const std::string drawn = screenFrame(frame);
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'),
                  static_cast<long>(lines.size()) - 1);
        EXPECT_EQ(drawn.rfind("\x1b[K\x1b[J"), drawn.size() - 6);
    }
    // A larger terminal keeps the full view.
    info.height = 40;
    info.board_year = 0;
    EXPECT_EQ(linesOf(renderWatch(s, list, info, hold))[kInTop + 1].substr(0, kBar), "  0dB ");
}

TEST_F(WatchViewTest, PlainLineForPipes) {
    EXPECT_EQ(renderPlainLine(s, info),
              "rec=recording 0:01:01.000 play=playing 0:00:02.000 rate=48000 lost=0 lost_ms=0 "
              "update=0 "
              "free=512 MiB armed=1-2 in=9..............................8 out=....." +
                  std::string("0") + std::string(26, '.') + " recording=track_2024-01-31_123456_");
}

}  // namespace
}  // namespace quorvel::ctl
