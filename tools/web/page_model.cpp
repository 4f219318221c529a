/*
 * Builds the JSON messages for the page and keeps the latest status and media list. Each free
 * function writes one complete object whose "t" field names its kind, and holds no state.
 * PageModel::take passes a reply to the media list, stores it as the status and reports whether
 * the list changed, so that the caller can send the list again only then. Channels go out counted
 * from 1, but media entries keep the service's index from 0.
 */
#include "page_model.h"

#include <optional>

#include "protocol/client.h"
#include "protocol/json.h"

namespace quorvel::web {

namespace p = protocol;

namespace {

p::JsonFixed seconds(std::uint32_t frames, std::uint32_t rate) {
    return {positionSeconds(frames, rate), 3};
}

// The channels whose bits are set, counted from 1.
void channelList(p::JsonWriter& w, std::uint32_t mask) {
    w.beginArray();
    // A mask of binary 101 gives [1,3], and 0 gives an empty array. The mask has 32 bits, so
    // kMaxChannels may not exceed 32 without a wider type.
    for (int c = 0; c < p::kMaxChannels; ++c)
        if (mask & (1u << c)) w.value(c + 1);
    w.end();
}

// Levels from 0 (silence) to 1 (full scale) on the dB scale of the watch
// view, and the channels that clipped (counted from 1).
void meters(p::JsonWriter& w, const std::uint8_t* bytes, const char* levels_key,
            const char* clip_key) {
    w.key(levels_key).beginArray();
    // Gathered while the levels are written, because the writer works strictly in order and the
    // clip list can only follow once the levels array is closed.
    std::uint32_t clipped = 0;
    for (std::size_t c = 0; c < p::kMeterCount; ++c) {
        w.value(p::JsonFixed{p::meterLevel(bytes[c]), 3});
        if (p::meterClipped(bytes[c])) clipped |= 1u << c;
    }
    w.end().key(clip_key);
    channelList(w, clipped);
}

// The index is left out: take compares entries already found under the same one.
bool sameEntry(const p::MediaEntry& a, const p::MediaEntry& b) {
    return a.name == b.name && a.length == b.length && a.kind == b.kind;
}

}  // namespace

// At a rate of 48000, 96000 frames give 2.0 seconds. Read as signed, 0xFFFFFFFF is -1 and gives 0,
// as does every value from 2^31 up. The check for rate 0 avoids a division whose result JSON could
// not hold.
double positionSeconds(std::uint32_t frames, std::uint32_t rate) {
    if (rate == 0) return 0;
    const auto signed_frames = static_cast<std::int32_t>(frames);
    return signed_frames <= 0 ? 0.0 : static_cast<double>(signed_frames) / rate;
}

std::string statusMessage(const p::Status& s, double at_ms) {
    p::JsonWriter w;
    w.beginObject()
        .field("t", "status")
        .field("at", p::JsonFixed{at_ms, 3})
        .field("rate", s.rate)
        .field("recmode", s.recmode)
        .field("recState", p::recmodeName(s.recmode))
        .field("playmode", s.playmode)
        .field("playState", p::playmodeName(s.playmode))
        .key("armed");
    channelList(w, s.armed);
    meters(w, s.rec_meters, "in", "inClip");
    meters(w, s.play_meters, "out", "outClip");
    // A rec_listen below 0 means no input is monitored alone, so mono gets a number only from 0
    // up: 4 goes out as 5. The left and right sides are sent in either case.
    w.key("monitor")
        .beginObject()
        .field("left", s.listen_left + 1)
        .field("right", s.listen_right + 1)
        .field("mono", s.rec_listen >= 0 ? std::optional<int>(s.rec_listen + 1) : std::nullopt)
        .end();
    w.key("outputs")
        .beginObject()
        .field("left", s.play_left + 1)
        .field("right", s.play_right + 1)
        .end();
    w.field("lost", s.samples_lost)
        .field("lostMs", s.lost_ms)
        .field("update", s.update_state)
        .field("spaceMiB",
               s.leftspace_mib >= 0 ? std::optional<std::int32_t>(s.leftspace_mib) : std::nullopt);
    // rectime is the running recording's length, or the position of the
    // recording being played; playtime is the file player's position.
    w.field("recPosition", seconds(s.rectime, s.rate))
        .field("playPosition", seconds(s.playtime, s.rate));
    // As with the space above, a negative result is withheld, while 0 is a real figure and is
    // sent.
    const long long left = p::recordingSecondsLeft(s.leftspace_mib, s.armed, s.rate);
    w.field("recordLeft", left >= 0 ? std::optional<long long>(left) : std::nullopt);
    // Both keys are written in every status, and at most one of them is not null.
    if (s.recmode == p::kRecRecording) {
        w.field("recording", s.recname).field("selected", nullptr);
    } else {
        w.field("recording", nullptr).key("selected");
        // 255 is -1 as sent: no recording selected (an empty list).
        if (s.recfilenumber == 0xFF || s.recname.empty())
            w.value(nullptr);
        else
            w.beginObject()
                .field("number", s.recfilenumber + 1)
                .field("name", s.recname)
                .field("seconds", seconds(s.reclength, s.rate))
                .end();
    }
    // Sent as the service counts it, from 0, to match "i" in the list message; the selected
    // recording's number above counts from 1.
    w.field("file", s.playfilenumber).end();
    return w.text();
}

std::string helloMessage(std::size_t max_action_bytes) {
    p::JsonWriter w;
    w.beginObject()
        .field("t", "hello")
        .field("version", QUORVEL_VERSION)
        .field("maxAction", max_action_bytes)
        .key("words")
        .beginObject();
    // Keyed by usage, the same text the page's schema gives for each action, so a tooltip can go
    // from action to help.
    for (const p::CommandWord& c : p::kCommands) w.field(c.usage, c.help);
    w.end().end();
    return w.text();
}

std::string listMessage(const p::MediaList& list, std::uint32_t rate) {
    p::JsonWriter w;
    w.beginObject()
        .field("t", "list")
        .field("length", list.length() >= 0 ? std::optional<int>(list.length()) : std::nullopt)
        .field("complete", list.complete())
        .key("entries")
        .beginArray();
    // The paging may not have delivered every entry yet, so each carries its own index instead of
    // relying on its place in the array.
    for (const auto& [index, e] : list.entries()) {
        w.beginObject()
            .field("i", index)
            .field("name", e.name)
            .field("kind", p::kindName(e.kind))
            .field("seconds",
                   p::kindHasLength(e.kind) ? std::optional(seconds(e.length, rate)) : std::nullopt)
            .end();
    }
    w.end().end();
    return w.text();
}

std::string refusedMessage(std::string_view action, std::string_view why) {
    p::JsonWriter w;
    w.beginObject().field("t", "refused").field("action", action).field("why", why).end();
    return w.text();
}

std::string ignoredMessage(std::string_view command, std::string_view why) {
    p::JsonWriter w;
    w.beginObject().field("t", "ignored").field("command", command).field("why", why).end();
    return w.text();
}

std::string linkMessage(bool answering) {
    p::JsonWriter w;
    w.beginObject().field("t", "link").field("answering", answering).end();
    return w.text();
}

std::string listenMessage(bool on) {
    p::JsonWriter w;
    w.beginObject().field("t", "listen").field("on", on).end();
    return w.text();
}

bool PageModel::take(const p::Status& s, bool continuous) {
    // One reply changes at most its own entry, the length, or (at a restart
    // or when the list shrank) the number of entries.
    const int length = media_.length();
    // Copied as a number, because entries below is a reference that will show the list after the
    // update.
    const std::size_t count = media_.entries().size();
    const auto& entries = media_.entries();
    const auto old = s.has_entry ? entries.find(s.entry.index) : entries.end();
    const bool had_entry = old != entries.end();
    // Compared before the update, which may change or remove the entry that old points to.
    const bool entry_same = had_entry && sameEntry(old->second, s.entry);
    media_.update(s, continuous);
    status_ = s;
    has_status_ = true;
    // An entry not held before counts as a change, since entry_same is then false. Entry 3
    // arriving again with the same name, length and kind does not.
    return length != media_.length() || count != media_.entries().size() ||
           (s.has_entry && !entry_same);
}

std::string PageModel::listMessage() const {
    // Needs web:: because the member function of the same name hides the free one.
    return web::listMessage(media_, status_.rate);
}

}  // namespace quorvel::web
