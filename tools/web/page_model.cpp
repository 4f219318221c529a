#include "page_model.h"

#include <cstdio>

#include "format.h"

namespace quorvel::web {

namespace p = protocol;

namespace {

std::string fixed(double v, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The channels whose bits are set, counted from 1.
std::string channelList(std::uint32_t mask) {
    std::string out = "[";
    for (int c = 0; c < kMaxChannels; ++c) {
        if (!(mask & (1u << c))) continue;
        if (out.size() > 1) out += ',';
        out += std::to_string(c + 1);
    }
    return out + "]";
}

// A meter byte of 127 is a peak within 0.07 dB of full scale: a clip.
constexpr std::uint8_t kMeterClip = 127;

// Levels from 0 (silence) to 1 (full scale) on the dB scale of the watch
// view, and the channels that clipped (counted from 1).
std::string meters(const std::uint8_t* bytes, const char* levels_key, const char* clip_key) {
    std::string out = "\"";
    out += levels_key;
    out += "\":[";
    std::uint32_t clipped = 0;
    for (std::size_t c = 0; c < p::kMeterCount; ++c) {
        if (c) out += ',';
        out += fixed(ctl::meterLevel(bytes[c]), 3);
        if (bytes[c] == kMeterClip) clipped |= 1u << c;
    }
    out += "],\"";
    out += clip_key;
    out += "\":" + channelList(clipped);
    return out;
}

std::string seconds(std::uint32_t frames, std::uint32_t rate) {
    return fixed(positionSeconds(frames, rate), 3);
}

bool sameEntry(const p::MediaEntry& a, const p::MediaEntry& b) {
    return a.name == b.name && a.length == b.length && a.kind == b.kind;
}

}  // namespace

double positionSeconds(std::uint32_t frames, std::uint32_t rate) {
    if (rate == 0) return 0;
    const auto signed_frames = static_cast<std::int32_t>(frames);
    return signed_frames <= 0 ? 0.0 : static_cast<double>(signed_frames) / rate;
}

long recordingSecondsLeft(const p::Status& s) {
    const int armed = __builtin_popcount(s.armed);
    if (armed == 0 || s.rate == 0 || s.leftspace_mib < 0) return -1;
    const double bytes_per_second = static_cast<double>(armed) * s.rate * 3.0;
    return static_cast<long>(static_cast<double>(s.leftspace_mib) * 1048576.0 / bytes_per_second);
}

std::string statusMessage(const p::Status& s, double at_ms) {
    std::string out = "{\"t\":\"status\",\"at\":" + fixed(at_ms, 3);
    out += ",\"rate\":" + std::to_string(s.rate);
    out += ",\"recmode\":" + std::to_string(s.recmode);
    out += ",\"recState\":" + ctl::jsonString(p::recmodeName(s.recmode));
    out += ",\"playmode\":" + std::to_string(s.playmode);
    out += ",\"playState\":" + ctl::jsonString(p::playmodeName(s.playmode));
    out += ",\"armed\":" + channelList(s.armed);
    out += "," + meters(s.rec_meters, "in", "inClip");
    out += "," + meters(s.play_meters, "out", "outClip");
    out += ",\"monitor\":{\"left\":" + std::to_string(s.listen_left + 1) +
           ",\"right\":" + std::to_string(s.listen_right + 1) +
           ",\"mono\":" + (s.rec_listen >= 0 ? std::to_string(s.rec_listen + 1) : "null") + "}";
    out += ",\"outputs\":{\"left\":" + std::to_string(s.play_left + 1) +
           ",\"right\":" + std::to_string(s.play_right + 1) + "}";
    out += ",\"lost\":" + std::to_string(s.samples_lost);
    out += ",\"lostMs\":" + std::to_string(s.lost_ms);
    out += ",\"update\":" + std::to_string(s.update_state);
    out += ",\"spaceMiB\":" + (s.leftspace_mib >= 0 ? std::to_string(s.leftspace_mib) : "null");
    // rectime is the running recording's length, or the position of the
    // recording being played; playtime is the file player's position.
    out += ",\"recPosition\":" + seconds(s.rectime, s.rate);
    out += ",\"playPosition\":" + seconds(s.playtime, s.rate);
    const long left = recordingSecondsLeft(s);
    out += ",\"recordLeft\":" + (left >= 0 ? std::to_string(left) : "null");
    if (s.recmode == p::kRecRecording) {
        out += ",\"recording\":" + ctl::jsonString(s.recname) + ",\"selected\":null";
    } else {
        out += ",\"recording\":null,\"selected\":";
        // 255 is -1 as sent: no recording selected (an empty list).
        if (s.recfilenumber == 0xFF || s.recname.empty())
            out += "null";
        else
            out += "{\"number\":" + std::to_string(s.recfilenumber + 1) +
                   ",\"name\":" + ctl::jsonString(s.recname) +
                   ",\"seconds\":" + seconds(s.reclength, s.rate) + "}";
    }
    out += ",\"file\":" + std::to_string(s.playfilenumber);
    return out + "}";
}

std::string helloMessage(std::size_t max_action_bytes) {
    std::string out = "{\"t\":\"hello\",\"version\":" + ctl::jsonString(QUORVEL_VERSION) +
                      ",\"maxAction\":" + std::to_string(max_action_bytes) + ",\"words\":{";
    bool first = true;
    for (const p::CommandWord& w : p::kCommands) {
        if (!first) out += ',';
        first = false;
        out += ctl::jsonString(w.usage) + ":" + ctl::jsonString(w.help);
    }
    return out + "}}";
}

std::string listMessage(const ctl::MediaList& list, std::uint32_t rate) {
    std::string out = "{\"t\":\"list\",\"length\":";
    out += list.length() >= 0 ? std::to_string(list.length()) : "null";
    out += ",\"complete\":";
    out += list.complete() ? "true" : "false";
    out += ",\"entries\":[";
    bool first = true;
    for (const auto& [index, e] : list.entries()) {
        if (!first) out += ',';
        first = false;
        out += "{\"i\":" + std::to_string(index) + ",\"name\":" + ctl::jsonString(e.name) +
               ",\"kind\":" + ctl::jsonString(p::kindName(e.kind)) + ",\"seconds\":";
        const bool measured = e.kind == p::kKindWav || e.kind == p::kKindMp3;
        out += measured ? seconds(e.length, rate) : "null";
        out += '}';
    }
    return out + "]}";
}

bool PageModel::take(const p::Status& s, bool continuous) {
    // One reply changes at most its own entry, the length, or (at a restart
    // or when the list shrank) the number of entries.
    const int length = media_.length();
    const std::size_t count = media_.entries().size();
    const auto& entries = media_.entries();
    const auto old = s.has_entry ? entries.find(s.entry.index) : entries.end();
    const bool had_entry = old != entries.end();
    const bool entry_same = had_entry && sameEntry(old->second, s.entry);
    media_.update(s, continuous);
    status_ = s;
    has_status_ = true;
    return length != media_.length() || count != media_.entries().size() ||
           (s.has_entry && !entry_same);
}

std::string PageModel::listMessage() const {
    return web::listMessage(media_, status_.rate);
}

}  // namespace quorvel::web
