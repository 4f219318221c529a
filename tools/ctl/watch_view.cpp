#include "watch_view.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "format.h"
#include "protocol/client.h"

namespace quorvel::ctl {

namespace p = protocol;

namespace {

// Eighths of a character cell, from empty to full.
const char* const kSteps[9] = {" ",
                               "\xE2\x96\x81",
                               "\xE2\x96\x82",
                               "\xE2\x96\x83",
                               "\xE2\x96\x84",
                               "\xE2\x96\x85",
                               "\xE2\x96\x86",
                               "\xE2\x96\x87",
                               "\xE2\x96\x88"};
const char* const kPeakMark = "\xE2\x94\x80";  // a thin line: the held peak

constexpr int kLabelWidth = 6;  // " -8dB " before the bars

// Cuts a line to width columns (every character is one column) and drops trailing blanks.
std::string fit(const std::string& line, int width) {
    std::string out;
    int columns = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a column is counted at the
        // first byte alone. The width is tested there too, which lets the last character that fits
        // keep its remaining bytes: at width 1, two block characters give the three bytes of the
        // first one.
        if ((c & 0xC0) != 0x80) {
            if (columns == width) break;
            ++columns;
        }
        out += line[i];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string label(const std::string& text) {
    std::string out = text;
    // Pads a short text and cuts a long one, so whatever follows starts in the same column as the
    // bars.
    out.resize(kLabelWidth, ' ');
    return out;
}

// One bank of 32 meters as vertical bars, two columns per channel, on a dB
// scale of 48 dB in `rows` rows: a row of clip marks, the bars with the dB of
// each row's top, a row of channel numbers (from 1) with the bank's name, and
// a row of marks (marks[c] under channel c).
void meterBank(std::vector<std::string>& lines, const char* name, int bank,
               const std::uint8_t* meters, const MeterHold& hold, const std::string& marks,
               int rows) {
    // Meter steps (of 1 dB) per eighth of a cell.
    const int scale = kMeterSteps / (rows * 8);
    const auto cells = [scale](int steps) { return (steps + scale - 1) / scale; };
    std::string clip = label("clip");
    for (std::size_t c = 0; c < p::kMeterCount; ++c)
        clip += hold.clipped(bank, static_cast<int>(c)) ? "! " : "  ";
    lines.push_back(clip);
    for (int row = rows - 1; row >= 0; --row) {
        char db[16];
        std::snprintf(db, sizeof db, "%3ddB ", (row - (rows - 1)) * 8 * scale);
        std::string line = db;
        for (std::size_t c = 0; c < p::kMeterCount; ++c) {
            const int steps = cells(meterSteps(meters[c]));
            int fill = steps - row * 8;
            fill = fill < 0 ? 0 : fill > 8 ? 8 : fill;
            const int peak = cells(hold.peakSteps(bank, static_cast<int>(c)));
            // The held peak shows in its row when the bar does not reach that row.
            const bool peak_here = fill == 0 && peak > steps && (peak - 1) / 8 == row;
            line += peak_here ? kPeakMark : kSteps[fill];
            line += ' ';
        }
        lines.push_back(line);
    }
    std::string numbers = label(name);
    numbers.resize(kLabelWidth + 2 * p::kMeterCount, ' ');
    for (int c = 0; c < static_cast<int>(p::kMeterCount); ++c) {
        if (c % 4 != 0 && c != static_cast<int>(p::kMeterCount) - 1) continue;
        const std::string n = std::to_string(channelNumber(c));
        numbers.replace(kLabelWidth + 2 * static_cast<std::size_t>(c), n.size(), n);
    }
    lines.push_back(numbers);
    std::string mark_line(kLabelWidth, ' ');
    for (char m : marks) {
        mark_line += m;
        mark_line += ' ';
    }
    lines.push_back(mark_line);
}

// s in a column of width, or followed by gap blanks when it is wider.
std::string pad(std::string s, std::size_t width, std::size_t gap = 3) {
    // At least gap blanks always follow the text. With width 11 and gap 2, a text of 4 characters
    // is filled up to 11, and one of 10 grows to 12 instead of touching the next field.
    s.resize(s.size() + gap <= width ? width : s.size() + gap, ' ');
    return s;
}

std::string modeName(const char* name, int code) {
    // A code this client does not know is shown as what it is.
    if (std::string(name) == "unknown") return "unknown mode " + std::to_string(code);
    // A known name is shown without its code.
    return name;
}

std::string channelText(int wire) {
    return std::to_string(channelNumber(wire));
}

}  // namespace

int meterSteps(std::uint8_t meter) {
    return static_cast<int>(std::lround(p::meterLevel(meter) * kMeterSteps));
}

void MeterHold::update(const p::Status& s, double now_s) {
    now_s_ = now_s;
    const std::uint8_t* banks[2] = {s.rec_meters, s.play_meters};
    for (int b = 0; b < 2; ++b) {
        for (std::size_t c = 0; c < p::kMeterCount; ++c) {
            Held& h = held_[b][c];
            const int steps = meterSteps(banks[b][c]);
            if (!h.seen || steps >= h.peak || now_s - h.peak_at > kPeakHoldS) {
                h.peak = steps;
                h.peak_at = now_s;
            }
            h.seen = true;
            if (p::meterClipped(banks[b][c])) {
                h.clip_seen = true;
                h.clip_at = now_s;
            }
        }
    }
}

int yearOfRecording(const std::string& name) {
    int year = 0;
    // A name without this prefix and a number after it, the empty name included, gives 0, which
    // renderWatch takes as a year not known.
    if (std::sscanf(name.c_str(), "track_%4d-", &year) != 1) return 0;
    return year;
}

std::string renderWatch(const p::Status& s, const p::MediaList& list, const WatchInfo& info,
                        const MeterHold& hold) {
    std::vector<std::string> lines;
    char buf[256];

    std::string head = "Quorvel " + info.service;
    std::snprintf(buf, sizeof buf, "   rate %u Hz   lost %d (%s)", s.rate, s.samples_lost,
                  formatLostTime(s.lost_ms).c_str());
    head += buf;
    if (s.update_state != 0) head += "   update " + std::to_string(s.update_state) + " %";
    if (info.silent_seconds > 0)
        head += "   NO ANSWER for " + std::to_string(info.silent_seconds) + " s";
    lines.push_back(head);
    if (info.board_year > 0 && info.board_year < info.build_year)
        lines.push_back("clock the board's clock looks unset (it says " +
                        std::to_string(info.board_year) +
                        "): the app sets it when it connects, or quorvel-ctl send "
                        "connect_YYYY-MM-DD_hh:mm:ss");
    lines.push_back("rec   " + pad(modeName(p::recmodeName(s.recmode), s.recmode), 11, 2) +
                    formatPosition(s.rectime, s.rate) + "   " + formatRecording(s));
    std::string play = "play  " + pad(modeName(p::playmodeName(s.playmode), s.playmode), 11, 2) +
                       formatPosition(s.playtime, s.rate) + "   ";
    const auto selected = list.entries().find(s.playfilenumber);
    const std::string chosen = formatChosenEntry(s.playfilenumber);
    if (selected != list.entries().end())
        play += displayText(selected->second.name);
    else if (chosen.empty())
        play += "no file chosen";
    else
        play += "entry " + chosen + " (not listed yet)";
    lines.push_back(play);
    lines.push_back("free  " + pad(formatSpace(s.leftspace_mib, info.zero_space_seconds), 11) +
                    "time left " +
                    formatTimeLeft(s.leftspace_mib, s.armed, s.rate, info.zero_space_seconds) +
                    "   armed " + formatChannelSet(s.armed));
    std::string monitor = s.rec_listen >= 0 ? "input " + channelText(s.rec_listen) + " on both"
                                            : "inputs " + channelText(s.listen_left) + "+" +
                                                  channelText(s.listen_right);
    lines.push_back("      monitor " + monitor + "   file player on outputs " +
                    channelText(s.play_left) + "+" + channelText(s.play_right));
    // A terminal too small for the full view (the meters with 8 dB a row, the
    // list title and three entries) gets half as many meter rows and no blank line.
    const int full_rows = static_cast<int>(lines.size()) + 1 + 2 * (kMeterRows + 3) + 1 + 3;
    const bool compact = info.height < full_rows;
    const int rows = compact ? kCompactMeterRows : kMeterRows;
    if (!compact) lines.push_back("");

    // Under the inputs: * armed, L/R the monitored pair, M the single monitored input.
    std::string in_marks(p::kMeterCount, ' ');
    for (std::size_t c = 0; c < p::kMeterCount; ++c)
        if (s.armed >> c & 1u) in_marks[c] = '*';
    if (s.rec_listen >= 0 && s.rec_listen < p::kMaxChannels) {
        in_marks[static_cast<std::size_t>(s.rec_listen)] = 'M';
    } else {
        if (s.listen_left < p::kMaxChannels)
            in_marks[static_cast<std::size_t>(s.listen_left)] = 'L';
        if (s.listen_right < p::kMaxChannels)
            in_marks[static_cast<std::size_t>(s.listen_right)] = 'R';
    }
    meterBank(lines, "in", 0, s.rec_meters, hold, in_marks, rows);
    // Under the outputs: L/R the file player's pair.
    std::string out_marks(p::kMeterCount, ' ');
    if (s.play_left < p::kMaxChannels) out_marks[static_cast<std::size_t>(s.play_left)] = 'L';
    if (s.play_right < p::kMaxChannels) out_marks[static_cast<std::size_t>(s.play_right)] = 'R';
    meterBank(lines, "out", 1, s.play_meters, hold, out_marks, rows);

    const auto& entries = list.entries();
    std::string title = "media list: ";
    if (list.complete())
        title += std::to_string(list.length()) + " entries";
    else
        title += std::to_string(entries.size()) + " entries so far";
    lines.push_back(title);
    // The rest of the screen shows the entries around the selected one.
    const int room = info.height - static_cast<int>(lines.size());
    if (room > 0 && !entries.empty()) {
        std::vector<const p::MediaEntry*> shown;
        shown.reserve(entries.size());
        for (const auto& [index, e] : entries) shown.push_back(&e);
        std::size_t first = 0;
        std::size_t at = 0;
        while (at < shown.size() && shown[at]->index < s.playfilenumber) ++at;
        if (shown.size() > static_cast<std::size_t>(room) &&
            at >= static_cast<std::size_t>(room / 2))
            first = std::min(at - static_cast<std::size_t>(room / 2),
                             shown.size() - static_cast<std::size_t>(room));
        for (std::size_t i = first; i < shown.size() && i < first + static_cast<std::size_t>(room);
             ++i)
            lines.push_back((shown[i]->index == s.playfilenumber ? "> " : "  ") +
                            formatEntry(*shown[i], s.rate));
    }

    std::string out;
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < info.height; ++i)
        out += fit(lines[i], info.width) + "\n";
    return out;
}

std::string screenFrame(const std::string& frame) {
    // Each line is cleared to its end; the last has no line end, which on the
    // terminal's bottom row would scroll the top line away.
    std::string out = "\x1b[H";
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] != '\n') {
            out += frame[i];
            continue;
        }
        out += "\x1b[K";
        if (i + 1 < frame.size()) out += '\n';
    }
    return out + "\x1b[J";
}

std::string renderPlainLine(const p::Status& s, const WatchInfo& info) {
    std::string line =
        "rec=" + std::string(p::recmodeName(s.recmode)) + " " + formatPosition(s.rectime, s.rate) +
        " play=" + p::playmodeName(s.playmode) + " " + formatPosition(s.playtime, s.rate) +
        " rate=" + std::to_string(s.rate) + " lost=" + std::to_string(s.samples_lost) +
        " lost_ms=" + std::to_string(s.lost_ms) + " update=" + std::to_string(s.update_state) +
        " free=" + formatSpace(s.leftspace_mib, info.zero_space_seconds) +
        " armed=" + formatChannelSet(s.armed);
    line += " in=" + meterStrip(s.rec_meters) + " out=" + meterStrip(s.play_meters);
    if (!s.recname.empty()) line += " recording=" + displayText(s.recname);
    if (s.has_entry)
        line += " entry=" + std::to_string(s.entry.index) + ":" + displayText(s.entry.name);
    return line;
}

}  // namespace quorvel::ctl
