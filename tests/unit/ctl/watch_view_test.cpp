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
            list.update(r);
        }
        p::Status none;
        none.list_counter = p::kListNoEntry;
        list.update(none);
        info.service = "127.0.0.1:20333";
    }

    p::Status s;
    MediaList list;
    WatchInfo info;
};

TEST_F(WatchViewTest, KnownStatusRendersAsExpected) {
    const auto lines = linesOf(renderWatch(s, list, info));
    ASSERT_GE(lines.size(), 5u + 2 * (kMeterRows + 2) + 1 + 3);
    EXPECT_EQ(lines[0], "Quorvel 127.0.0.1:20333   rate 48000 Hz   lost 0   update 0 %");
    EXPECT_EQ(lines[1],
              "rec   recording  0:01:01.000   recording  track_2024-01-31_123456_  0:01:01.000");
    EXPECT_EQ(lines[2], "play  playing    0:00:02.000   entry 1 song.mp3");
    EXPECT_EQ(lines[3], "free  512 MiB    armed 0-1   monitor inputs 6+7   outputs 2+3");

    // Input bank: bars in columns 5, 7, ..., 67 (two columns per channel).
    const int in_top = 5;
    for (int row = 0; row < kMeterRows; ++row) {
        const std::string& line = lines[static_cast<std::size_t>(in_top + row)];
        EXPECT_EQ(at(line, 5), kFull) << "channel 0, row " << row;
        EXPECT_EQ(at(line, 7), " ") << "channel 1 is silent, row " << row;
    }
    EXPECT_EQ(lines[static_cast<std::size_t>(in_top)].substr(0, 2), "in");
    // -6 dB of a 48 dB scale: 42 of 48 steps, two eighths into the top row.
    EXPECT_EQ(at(lines[in_top], 5 + 62), "\xE2\x96\x82");
    EXPECT_EQ(at(lines[in_top + 1], 5 + 62), kFull);
    EXPECT_EQ(lines[in_top + kMeterRows],
              "     0       4       8       12      16      20      24      28");
    // Marks: armed 0 and 1, the monitored pair 6 (L) and 7 (R).
    EXPECT_EQ(lines[in_top + kMeterRows + 1], "     * *         L R");

    // Output bank: the faint output 5 shows its lowest step only.
    const int out_top = in_top + kMeterRows + 2;
    EXPECT_EQ(lines[static_cast<std::size_t>(out_top)].substr(0, 3), "out");
    EXPECT_EQ(at(lines[out_top + kMeterRows - 1], 5 + 10), "\xE2\x96\x81");
    EXPECT_EQ(at(lines[out_top + kMeterRows - 2], 5 + 10), " ");
    EXPECT_EQ(lines[out_top + kMeterRows + 1], "         L R");

    const int list_top = out_top + kMeterRows + 2;
    EXPECT_EQ(lines[list_top], "media list: 3 entries");
    EXPECT_EQ(lines[list_top + 1], "    0  folder               Live/");
    EXPECT_EQ(lines[list_top + 2], ">   1  mp3     0:00:10.000  song.mp3");
    EXPECT_EQ(lines[list_top + 3], "    2  wav     0:00:20.000  take.wav");
}

TEST_F(WatchViewTest, FitsTheTerminalAndShowsASilentService) {
    info.width = 40;
    info.height = 12;
    info.silent_seconds = 3;
    const auto lines = linesOf(renderWatch(s, list, info));
    EXPECT_EQ(lines.size(), 12u);
    for (const auto& line : lines) EXPECT_LE(columns(line), 40) << line;
    info.width = 200;
    info.height = 100;
    const std::string wide = renderWatch(s, list, info);
    EXPECT_NE(wide.find("NO ANSWER for 3 s"), std::string::npos);

    // The single-channel monitor is marked M in place of the pair.
    s.rec_listen = 9;
    const auto mono = linesOf(renderWatch(s, list, info));
    EXPECT_EQ(mono[5 + kMeterRows + 1], "     * *               M");
}

TEST_F(WatchViewTest, PlainLineForPipes) {
    EXPECT_EQ(renderPlainLine(s),
              "rec=recording 0:01:01.000 play=playing 0:00:02.000 rate=48000 lost=0 update=0 "
              "free=512 MiB armed=0-1 in=9..............................8 out=....." +
                  std::string("0") + std::string(26, '.') + " recording=track_2024-01-31_123456_");
}

}  // namespace
}  // namespace quorvel::ctl
