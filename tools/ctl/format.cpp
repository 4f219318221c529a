#include "format.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace quorvel::ctl {

namespace p = protocol;

std::string formatPosition(std::uint32_t frames, std::uint32_t rate) {
    if (rate == 0) return "-:--:--.---";
    const std::uint64_t ms = static_cast<std::uint64_t>(frames) * 1000u / rate;
    char out[40];
    std::snprintf(out, sizeof out, "%llu:%02u:%02u.%03u",
                  static_cast<unsigned long long>(ms / 3600000u),
                  static_cast<unsigned>(ms / 60000u % 60u), static_cast<unsigned>(ms / 1000u % 60u),
                  static_cast<unsigned>(ms % 1000u));
    return out;
}

std::string formatSpace(std::int32_t mib, int zero_for_s) {
    if (mib < 0) return "unknown (the disk cannot be measured)";
    if (mib == 0) {
        // The service measures the disk every 11 s or so.
        if (zero_for_s < 0) return "0 MiB (not measured yet, or full)";
        return zero_for_s < 12 ? "not measured yet" : "0 MiB (full)";
    }
    char out[32];
    if (mib < 1024)
        std::snprintf(out, sizeof out, "%d MiB", mib);
    else
        std::snprintf(out, sizeof out, "%.1f GiB", mib / 1024.0);
    return out;
}

std::string formatTimeLeft(std::int32_t mib, std::uint32_t armed, std::uint32_t rate,
                           int zero_for_s) {
    const int inputs = std::popcount(armed);
    if (inputs == 0) return "no input armed";
    if (rate == 0) return "no sample rate yet";
    if (mib < 0 || (mib == 0 && (zero_for_s < 0 || zero_for_s < 12)))
        return "free space not measured";
    // Each armed input takes 3 bytes a frame.
    const std::uint64_t seconds = static_cast<std::uint64_t>(mib) * 1048576u /
                                  (static_cast<std::uint64_t>(inputs) * rate * 3u);
    char out[48];
    std::snprintf(out, sizeof out, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return out;
}

std::string formatLostTime(std::uint32_t ms) {
    char out[48];
    const std::uint32_t s = ms / 1000;
    if (ms == 0)
        return "0 s";
    else if (s < 60)
        std::snprintf(out, sizeof out, "%.1f s", ms / 1000.0);
    else if (s < 3600)
        std::snprintf(out, sizeof out, "%u min %u s", s / 60, s % 60);
    else
        std::snprintf(out, sizeof out, "%u h %u min", s / 3600, s / 60 % 60);
    return out;
}

std::string formatChannelSet(std::uint32_t mask) {
    std::string out;
    for (int c = 0; c < 32;) {
        if ((mask >> c & 1u) == 0) {
            ++c;
            continue;
        }
        int last = c;
        while (last + 1 < 32 && (mask >> (last + 1) & 1u)) ++last;
        if (!out.empty()) out += ", ";
        out += std::to_string(channelNumber(c));
        if (last > c) out += "-" + std::to_string(channelNumber(last));
        c = last + 1;
    }
    return out.empty() ? "none" : out;
}

std::string formatChosenEntry(int playfilenumber) {
    // 255 is what an empty list leaves (-1); entry 255 of a full list looks the same.
    if (playfilenumber < 0 || playfilenumber >= 255) return "";
    return std::to_string(playfilenumber);
}

double meterLevel(std::uint8_t meter) {
    if (meter == p::kMeterSilent) return 0.0;
    const double level = (p::meterDb(meter) + 48.0) / 48.0;
    // A faint signal still shows, so a live but quiet input is told from a dead one.
    if (level < 0.02) return 0.02;
    return level > 1.0 ? 1.0 : level;
}

std::string meterStrip(const std::uint8_t* meters) {
    std::string out;
    for (std::size_t c = 0; c < p::kMeterCount; ++c) {
        const double level = meterLevel(meters[c]);
        out += meters[c] == p::kMeterSilent ? '.' : static_cast<char>('0' + std::lround(level * 9));
    }
    return out;
}

namespace {

std::string monitorText(const p::Status& s) {
    if (s.rec_listen >= 0)
        return "input " + std::to_string(channelNumber(s.rec_listen)) + " on both sides";
    return "inputs " + std::to_string(channelNumber(s.listen_left)) + " / " +
           std::to_string(channelNumber(s.listen_right));
}

// Channel numbers of the wire as a JSON array counted from 1.
std::string channelsJson(std::initializer_list<int> wire) {
    std::string out = "[";
    for (int c : wire) out += (out.size() > 1 ? "," : "") + std::to_string(channelNumber(c));
    return out + "]";
}

void jsonMeters(std::string& out, const std::uint8_t* meters) {
    out += '[';
    for (std::size_t c = 0; c < p::kMeterCount; ++c) {
        if (c) out += ',';
        if (meters[c] == p::kMeterSilent) {
            out += "null";
        } else {
            char v[16];
            std::snprintf(v, sizeof v, "%.1f", p::meterDb(meters[c]));
            out += v;
        }
    }
    out += ']';
}

}  // namespace

std::string formatEntry(const p::MediaEntry& e, std::uint32_t rate) {
    const bool folder = e.kind == p::kKindDirectory;
    const bool measured = e.kind == p::kKindWav || e.kind == p::kKindMp3;
    char out[400];
    std::snprintf(out, sizeof out, "%3d  %-6s %12s  %s%s", e.index, p::kindName(e.kind),
                  measured ? formatPosition(e.length, rate).c_str() : "",
                  displayText(e.name).c_str(), folder ? "/" : "");
    return out;
}

std::string entryJson(const p::MediaEntry& e, std::uint32_t rate) {
    const bool measured = e.kind == p::kKindWav || e.kind == p::kKindMp3;
    std::string seconds = "null";
    if (measured && rate > 0) {
        char v[32];
        std::snprintf(v, sizeof v, "%.3f", static_cast<double>(e.length) / rate);
        seconds = v;
    }
    return "{\"index\":" + std::to_string(e.index) + ",\"name\":" + jsonString(e.name) +
           ",\"kind\":" + std::to_string(int{e.kind}) +
           ",\"kind_name\":" + jsonString(p::kindName(e.kind)) +
           ",\"length\":" + std::to_string(e.length) + ",\"seconds\":" + seconds + "}";
}

std::string formatRecording(const p::Status& s) {
    if (s.recmode == p::kRecRecording)
        return "recording  " + displayText(s.recname) + "  " + formatPosition(s.rectime, s.rate);
    if (s.recname.empty()) return "no recording";
    return "selected  " + displayText(s.recname) + "  " +
           (s.reclength ? formatPosition(s.reclength, s.rate)
                        : std::string("length not known yet (until it is played)"));
}

std::string recordingJson(const p::Status& s) {
    const bool recording = s.recmode == p::kRecRecording;
    const char* state = recording ? "recording" : s.recname.empty() ? "none" : "selected";
    const std::uint32_t frames = recording ? s.rectime : s.reclength;
    return "{\"state\":" + jsonString(state) + ",\"name\":" + jsonString(s.recname) +
           ",\"length\":" + std::to_string(frames) +
           ",\"length_text\":" + jsonString(formatPosition(frames, s.rate)) +
           ",\"rate\":" + std::to_string(s.rate) + "}\n";
}

std::string formatStatus(const p::Status& s) {
    std::string out;
    auto line = [&](const char* label, const std::string& value) {
        char head[24];
        std::snprintf(head, sizeof head, "%-12s ", label);
        out += head + value + "\n";
    };
    line("rate", std::to_string(s.rate) + " Hz");
    line("recorder",
         std::string(p::recmodeName(s.recmode)) + "  " + formatPosition(s.rectime, s.rate));
    line("recording", formatRecording(s));
    line("armed", formatChannelSet(s.armed));
    line("monitor", monitorText(s));
    const std::string chosen = formatChosenEntry(s.playfilenumber);
    line("player", std::string(p::playmodeName(s.playmode)) + "  " +
                       formatPosition(s.playtime, s.rate) + "  " +
                       (chosen.empty() ? std::string("no entry chosen") : "entry " + chosen));
    line("outputs", std::to_string(channelNumber(s.play_left)) + " / " +
                        std::to_string(channelNumber(s.play_right)));
    line("lost", std::to_string(s.samples_lost) + "   lost " + formatLostTime(s.lost_ms));
    line("update",
         s.update_state == 0 ? std::string("none") : std::to_string(s.update_state) + " %");
    line("free space", formatSpace(s.leftspace_mib));
    line("time left", formatTimeLeft(s.leftspace_mib, s.armed, s.rate));
    line("meters in", meterStrip(s.rec_meters));
    line("meters out", meterStrip(s.play_meters));
    if (s.has_entry) line("list entry", formatEntry(s.entry, s.rate));
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at b[i] (of n bytes), 0 when
// there is none.
std::size_t utf8Length(const unsigned char* b, std::size_t i, std::size_t n) {
    const unsigned char c = b[i];
    if (c < 0x80) return 1;
    std::size_t len = c > 0xF4 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((b[i + k] & 0xC0) != 0x80) return 0;
    const unsigned second = b[i + 1];
    if (len == 3 && ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F))) return 0;
    if (len == 4 && ((c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))) return 0;
    return len;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        const std::size_t len = utf8Length(b, i, n);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (len > 0) {
            out.append(text, i, len);
        } else {
            out += kReplacement;
        }
        i += len > 0 ? len : 1;
    }
    return out + "\"";
}

std::string displayText(const std::string& text) {
    std::string out;
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = utf8Length(b, i, n);
        const bool c0 = b[i] < 0x20 || b[i] == 0x7F;
        const bool c1 = len == 2 && b[i] == 0xC2 && b[i + 1] < 0xA0;  // U+0080..U+009F
        if (c0 || c1)
            out += '?';
        else if (len == 0)
            out += kReplacement;
        else
            out.append(text, i, len);
        i += len > 0 ? len : 1;
    }
    return out;
}

std::string statusJson(const p::Status& s) {
    std::string out = "{";
    auto field = [&](const char* name, const std::string& value) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += name;
        out += "\":";
        out += value;
    };
    auto num = [](auto v) { return std::to_string(v); };
    field("rate", num(s.rate));
    field("recmode", num(s.recmode));
    field("recmode_name", jsonString(p::recmodeName(s.recmode)));
    field("rectime", num(s.rectime));
    field("rectime_text", jsonString(formatPosition(s.rectime, s.rate)));
    field("recording", jsonString(s.recname));
    field("recording_length", num(s.reclength));
    field("recfilenumber", num(s.recfilenumber));
    // Inputs and outputs counted from 1, as a person counts them.
    std::string armed = "[";
    for (int c = 0; c < 32; ++c)
        if (s.armed >> c & 1u) armed += (armed.size() > 1 ? "," : "") + num(channelNumber(c));
    field("armed_inputs", armed + "]");
    field("monitor_pair", channelsJson({s.listen_left, s.listen_right}));
    field("monitor_mono", s.rec_listen >= 0 ? num(channelNumber(s.rec_listen)) : "null");
    field("playmode", num(s.playmode));
    field("playmode_name", jsonString(p::playmodeName(s.playmode)));
    field("playtime", num(s.playtime));
    field("playtime_text", jsonString(formatPosition(s.playtime, s.rate)));
    const std::string chosen = formatChosenEntry(s.playfilenumber);
    field("chosen_entry", chosen.empty() ? "null" : chosen);
    field("player_outputs", channelsJson({s.play_left, s.play_right}));
    field("samples_lost", num(s.samples_lost));
    field("lost_ms", num(s.lost_ms));
    field("update_state", num(s.update_state));
    field("free_mib", num(s.leftspace_mib));
    std::string meters = "{\"in_db\":";
    jsonMeters(meters, s.rec_meters);
    meters += ",\"out_db\":";
    jsonMeters(meters, s.play_meters);
    field("meters", meters + "}");
    field("entry", s.has_entry ? entryJson(s.entry, s.rate) : "null");
    return out + "}\n";
}

}  // namespace quorvel::ctl
