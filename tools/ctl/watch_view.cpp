#include "watch_view.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "format.h"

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

constexpr int kLabelWidth = 5;  // "in   " before the bars

// Cuts a line to width columns (every character is one column) and drops trailing blanks.
std::string fit(const std::string& line, int width) {
    std::string out;
    int columns = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c & 0xC0) != 0x80) {
            if (columns == width) break;
            ++columns;
        }
        out += line[i];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// One bank of 32 meters as vertical bars, two columns per channel, with a row
// of channel numbers and a row of marks (marks[c] under channel c).
void meterBank(std::vector<std::string>& lines, const char* label, const std::uint8_t* meters,
               const std::string& marks) {
    int steps[p::kMeterCount];
    for (std::size_t c = 0; c < p::kMeterCount; ++c)
        steps[c] = static_cast<int>(std::lround(meterLevel(meters[c]) * kMeterRows * 8));
    for (int row = kMeterRows - 1; row >= 0; --row) {
        std::string line = row == kMeterRows - 1 ? label : "";
        line.resize(kLabelWidth, ' ');
        for (std::size_t c = 0; c < p::kMeterCount; ++c) {
            int fill = steps[c] - row * 8;
            fill = fill < 0 ? 0 : fill > 8 ? 8 : fill;
            line += kSteps[fill];
            line += ' ';
        }
        lines.push_back(line);
    }
    std::string numbers(kLabelWidth + 2 * p::kMeterCount, ' ');
    for (int c = 0; c < static_cast<int>(p::kMeterCount); c += 4) {
        const std::string n = std::to_string(c);
        numbers.replace(static_cast<std::size_t>(kLabelWidth + 2 * c), n.size(), n);
    }
    lines.push_back(numbers);
    std::string mark_line(kLabelWidth, ' ');
    for (char m : marks) {
        mark_line += m;
        mark_line += ' ';
    }
    lines.push_back(mark_line);
}

std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

}  // namespace

std::string renderWatch(const p::Status& s, const MediaList& list, const WatchInfo& info) {
    std::vector<std::string> lines;
    char buf[256];

    std::string head = "Quorvel " + info.service;
    std::snprintf(buf, sizeof buf, "   rate %u Hz   lost %d   update %d %%", s.rate, s.samples_lost,
                  s.update_state);
    head += buf;
    if (info.silent_seconds > 0)
        head += "   NO ANSWER for " + std::to_string(info.silent_seconds) + " s";
    lines.push_back(head);
    lines.push_back("rec   " + pad(p::recmodeName(s.recmode), 11) +
                    formatPosition(s.rectime, s.rate) + "   " + formatRecording(s));
    std::string play = "play  " + pad(p::playmodeName(s.playmode), 11) +
                       formatPosition(s.playtime, s.rate) + "   entry " +
                       std::to_string(s.playfilenumber);
    const auto selected = list.entries().find(s.playfilenumber);
    if (selected != list.entries().end()) play += " " + displayText(selected->second.name);
    lines.push_back(play);
    std::string monitor = s.rec_listen >= 0 ? "input " + std::to_string(s.rec_listen) + " (mono)"
                                            : "inputs " + std::to_string(s.listen_left) + "+" +
                                                  std::to_string(s.listen_right);
    lines.push_back("free  " + pad(formatSpace(s.leftspace_mib), 11) + "armed " +
                    formatChannelSet(s.armed) + "   monitor " + monitor + "   outputs " +
                    std::to_string(s.play_left) + "+" + std::to_string(s.play_right));
    lines.push_back("");

    // Under the inputs: * armed, L/R the monitored pair, M the single monitored input.
    std::string in_marks(p::kMeterCount, ' ');
    for (std::size_t c = 0; c < p::kMeterCount; ++c)
        if (s.armed >> c & 1u) in_marks[c] = '*';
    if (s.rec_listen >= 0 && s.rec_listen < 32) {
        in_marks[static_cast<std::size_t>(s.rec_listen)] = 'M';
    } else {
        if (s.listen_left < 32) in_marks[static_cast<std::size_t>(s.listen_left)] = 'L';
        if (s.listen_right < 32) in_marks[static_cast<std::size_t>(s.listen_right)] = 'R';
    }
    meterBank(lines, "in", s.rec_meters, in_marks);
    // Under the outputs: L/R the file player's pair.
    std::string out_marks(p::kMeterCount, ' ');
    if (s.play_left < 32) out_marks[static_cast<std::size_t>(s.play_left)] = 'L';
    if (s.play_right < 32) out_marks[static_cast<std::size_t>(s.play_right)] = 'R';
    meterBank(lines, "out", s.play_meters, out_marks);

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

std::string renderPlainLine(const p::Status& s) {
    std::string line =
        "rec=" + std::string(p::recmodeName(s.recmode)) + " " + formatPosition(s.rectime, s.rate) +
        " play=" + p::playmodeName(s.playmode) + " " + formatPosition(s.playtime, s.rate) +
        " rate=" + std::to_string(s.rate) + " lost=" + std::to_string(s.samples_lost) +
        " update=" + std::to_string(s.update_state) + " free=" + formatSpace(s.leftspace_mib) +
        " armed=" + formatChannelSet(s.armed);
    line += " in=" + meterStrip(s.rec_meters) + " out=" + meterStrip(s.play_meters);
    if (!s.recname.empty()) line += " recording=" + displayText(s.recname);
    if (s.has_entry)
        line += " entry=" + std::to_string(s.entry.index) + ":" + displayText(s.entry.name);
    return line;
}

}  // namespace quorvel::ctl
