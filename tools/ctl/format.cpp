/*
 * Turns the values of a status reply into text for people and JSON for programs. formatStatus and
 * statusJson each walk the whole status and share the small formatters for positions, channel
 * numbers and the chosen entry, so both outputs count channels from 1. Names pass through
 * displayText on the way into text lines, while the JSON functions hand them unchanged to the
 * JsonWriter. No state is kept between calls, so the functions can be called in any order.
 */
#include "format.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "protocol/client.h"
#include "protocol/json.h"
#include "protocol/utf8.h"

namespace quorvel::ctl {

namespace p = protocol;

std::string formatPosition(std::uint32_t frames, std::uint32_t rate) {
    if (rate == 0) return "-:--:--.---";
    // The product is formed in 64 bits because frames * 1000 overflows 32 bits above 4,294,967
    // frames, about 89 s at 48000. Example: 180,024,000 frames at 48000 give 3,750,500 ms, printed
    // as 1:02:30.500. Fractions of a millisecond are dropped.
    const std::uint64_t ms = static_cast<std::uint64_t>(frames) * 1000u / rate;
    char out[40];
    std::snprintf(out, sizeof out, "%llu:%02u:%02u.%03u",
                  static_cast<unsigned long long>(ms / 3600000u),
                  static_cast<unsigned>(ms / 60000u % 60u), static_cast<unsigned>(ms / 1000u % 60u),
                  static_cast<unsigned>(ms % 1000u));
    return out;
}

namespace {

// A 0 seen for longer than the service takes between two measurements is a
// full disk; before that it may be the value before the first one.
bool zeroMayBeUnmeasured(int zero_for_s) {
    return zero_for_s <= p::kSpaceMeasureTurns;
}

}  // namespace

std::string formatSpace(std::int32_t mib, int zero_for_s) {
    if (mib < 0) return "unknown (the disk cannot be measured)";
    if (mib == 0) {
        // An unknown duration has to be handled first: -1 would also pass the "not longer than"
        // test of zeroMayBeUnmeasured and be reported as surely not measured.
        if (zero_for_s < 0) return "0 MiB (not measured yet, or full)";
        return zeroMayBeUnmeasured(zero_for_s) ? "not measured yet" : "0 MiB (full)";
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
    // The cases without an answer return first, so recordingSecondsLeft is only called with an
    // armed input, a nonzero rate and a mib that is not negative. A mib of 0 gets that far only
    // once it has been seen for longer than kSpaceMeasureTurns; with the default zero_for_s it
    // reads as not measured.
    if (armed == 0) return "no input armed";
    if (rate == 0) return "no sample rate yet";
    if (mib < 0 || (mib == 0 && (zero_for_s < 0 || zeroMayBeUnmeasured(zero_for_s))))
        return "free space not measured";
    const long long seconds = p::recordingSecondsLeft(mib, armed, rate);
    char out[48];
    std::snprintf(out, sizeof out, "%lld:%02u:%02u", seconds / 3600,
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return out;
}

std::string formatLostTime(std::uint32_t ms) {
    char out[48];
    const std::uint32_t s = ms / 1000;
    // Tests ms rather than s, so that a loss shorter than a second still differs from none: 300 ms
    // gives "0.3 s". From a minute up the smaller parts are dropped: 3,725,000 ms gives "1 h 2
    // min", without its 5 s.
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
    // The loop header has no step because the body moves c, by one over a clear bit or past a
    // whole run of set bits.
    for (int c = 0; c < p::kMaxChannels;) {
        if ((mask >> c & 1u) == 0) {
            ++c;
            continue;
        }
        // Stretches last to the end of the run; the bound is tested before the shift, so no bit at
        // or beyond kMaxChannels is read. For mask 0x10F the first run has c = 0 and last = 3,
        // giving "1-4", and bit 8 stands alone as "9".
        int last = c;
        while (last + 1 < p::kMaxChannels && (mask >> (last + 1) & 1u)) ++last;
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

std::string meterStrip(const std::uint8_t* meters) {
    std::string out;
    for (std::size_t c = 0; c < p::kMeterCount; ++c) {
        const double level = p::meterLevel(meters[c]);
        // Silence is told by the raw meter value, so a very quiet signal still shows as '0' and
        // not '.'. A level of 0.5 gives lround(4.5) = 5; the result is a single digit as long as
        // the level lies within 0 to 1.
        out += meters[c] == p::kMeterSilent ? '.' : static_cast<char>('0' + std::lround(level * 9));
    }
    return out;
}

namespace {

// A rec_listen of 0 or more takes precedence over the left and right pair, which is then not
// shown.
std::string monitorText(const p::Status& s) {
    if (s.rec_listen >= 0)
        return "input " + std::to_string(channelNumber(s.rec_listen)) + " on both sides";
    return "inputs " + std::to_string(channelNumber(s.listen_left)) + " / " +
           std::to_string(channelNumber(s.listen_right));
}

// Channel numbers of the wire as a JSON array counted from 1.
void channelsJson(p::JsonWriter& w, std::initializer_list<int> wire) {
    w.beginArray();
    for (int c : wire) w.value(channelNumber(c));
    w.end();
}

// Meters in dB, silence as null.
void metersJson(p::JsonWriter& w, const std::uint8_t* meters) {
    w.beginArray();
    for (std::size_t c = 0; c < p::kMeterCount; ++c) {
        if (meters[c] == p::kMeterSilent)
            w.value(nullptr);
        else
            w.value(p::JsonFixed{p::meterDb(meters[c]), 1});
    }
    w.end();
}

}  // namespace

std::string formatEntry(const p::MediaEntry& e, std::uint32_t rate) {
    const bool folder = e.kind == p::kKindDirectory;
    const bool measured = p::kindHasLength(e.kind);
    char out[400];
    // The strings made by formatPosition and displayText are temporaries that live until the end
    // of this statement, so their c_str() pointers must not be kept for later use.
    std::snprintf(out, sizeof out, "%3d  %-6s %12s  %s%s", e.index, p::kindName(e.kind),
                  measured ? formatPosition(e.length, rate).c_str() : "",
                  displayText(e.name).c_str(), folder ? "/" : "");
    return out;
}

// Writes one complete object into the caller's writer, as an array element or after a key. seconds
// stays empty for kinds without a length and for a rate of 0, which also avoids the division;
// 72,000 frames at 48000 give 1.500.
void entryJson(p::JsonWriter& w, const p::MediaEntry& e, std::uint32_t rate) {
    std::optional<p::JsonFixed> seconds;
    if (p::kindHasLength(e.kind) && rate > 0)
        seconds = p::JsonFixed{static_cast<double>(e.length) / rate, 3};
    w.beginObject()
        .field("index", e.index)
        .field("name", e.name)
        .field("kind", int{e.kind})
        .field("kind_name", p::kindName(e.kind))
        .field("length", e.length)
        .field("seconds", seconds)
        .end();
}

// A running recording is tested first and shows the time written so far; otherwise the name
// decides between none and selected. A reclength of 0 stands for a length not known yet.
std::string formatRecording(const p::Status& s) {
    if (s.recmode == p::kRecRecording)
        return "recording  " + displayText(s.recname) + "  " + formatPosition(s.rectime, s.rate);
    if (s.recname.empty()) return "no recording";
    return "selected  " + displayText(s.recname) + "  " +
           (s.reclength ? formatPosition(s.reclength, s.rate)
                        : std::string("length not known yet (until it is played)"));
}

// Distinguishes the same three states in the same order as formatRecording, so the two must change
// together. A length not known yet goes out as the number 0 here.
std::string recordingJson(const p::Status& s) {
    const bool recording = s.recmode == p::kRecRecording;
    const char* state = recording ? "recording" : s.recname.empty() ? "none" : "selected";
    const std::uint32_t frames = recording ? s.rectime : s.reclength;
    p::JsonWriter w;
    w.beginObject()
        .field("state", state)
        .field("name", s.recname)
        .field("length", frames)
        .field("length_text", formatPosition(frames, s.rate))
        .field("rate", s.rate)
        .end();
    return w.text() + "\n";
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
    // One status cannot tell how long 0 has been seen, so no duration is passed and a 0 is worded
    // as either not measured or full.
    line("free space", formatSpace(s.leftspace_mib));
    line("time left", formatTimeLeft(s.leftspace_mib, s.armed, s.rate));
    line("meters in", meterStrip(s.rec_meters));
    line("meters out", meterStrip(s.play_meters));
    if (s.has_entry) line("list entry", formatEntry(s.entry, s.rate));
    return out;
}

std::string displayText(const std::string& text) {
    std::string out;
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // A length of 0 marks a byte that starts no valid UTF-8 sequence.
        const std::size_t len = p::utf8Length(b, i, n);
        const bool c0 = b[i] < 0x20 || b[i] == 0x7F;
        const bool c1 = len == 2 && b[i] == 0xC2 && b[i + 1] < 0xA0;  // U+0080..U+009F
        if (c0 || c1)
            out += '?';
        else if (len == 0)
            out += p::kUtf8Replacement;
        else
            out.append(text, i, len);
        // An invalid byte advances by one, so the loop always moves on and decoding resumes at the
        // very next byte.
        i += len > 0 ? len : 1;
    }
    return out;
}

// Each key must be followed by exactly one value, array or object, and each begin needs its end.
std::string statusJson(const p::Status& s) {
    p::JsonWriter w;
    w.beginObject();
    w.field("rate", s.rate);
    w.field("recmode", s.recmode);
    w.field("recmode_name", p::recmodeName(s.recmode));
    w.field("rectime", s.rectime);
    w.field("rectime_text", formatPosition(s.rectime, s.rate));
    w.field("recording", s.recname);
    w.field("recording_length", s.reclength);
    w.field("recfilenumber", s.recfilenumber);
    // Inputs and outputs counted from 1, as a person counts them.
    w.key("armed_inputs").beginArray();
    for (int c = 0; c < p::kMaxChannels; ++c)
        if (s.armed >> c & 1u) w.value(channelNumber(c));
    w.end();
    w.key("monitor_pair");
    channelsJson(w, {s.listen_left, s.listen_right});
    w.field("monitor_mono",
            s.rec_listen >= 0 ? std::optional<int>(channelNumber(s.rec_listen)) : std::nullopt);
    w.field("playmode", s.playmode);
    w.field("playmode_name", p::playmodeName(s.playmode));
    w.field("playtime", s.playtime);
    w.field("playtime_text", formatPosition(s.playtime, s.rate));
    const std::string chosen = formatChosenEntry(s.playfilenumber);
    // An empty text becomes null; otherwise it holds only digits, so it can be written raw as a
    // JSON number.
    w.key("chosen_entry");
    if (chosen.empty())
        w.value(nullptr);
    else
        w.raw(chosen);
    w.key("player_outputs");
    channelsJson(w, {s.play_left, s.play_right});
    w.field("samples_lost", s.samples_lost);
    w.field("lost_ms", s.lost_ms);
    w.field("update_state", s.update_state);
    w.field("free_mib", s.leftspace_mib);
    w.key("meters").beginObject().key("in_db");
    metersJson(w, s.rec_meters);
    w.key("out_db");
    metersJson(w, s.play_meters);
    w.end();
    // The key is written even without an entry, as null, whereas formatStatus leaves its line out.
    w.key("entry");
    if (s.has_entry)
        entryJson(w, s.entry, s.rate);
    else
        w.value(nullptr);
    w.end();
    return w.text() + "\n";
}

}  // namespace quorvel::ctl
