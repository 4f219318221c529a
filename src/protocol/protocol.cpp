/*
 * Reads the service's wire format: command texts are matched against the kCommands table, and a
 * status reply is unpacked from fixed offsets into a Status. Beside these, small lookups turn mode
 * and kind codes into names and meter bytes into decibels. Nothing is kept between calls.
 */
#include "protocol/protocol.h"

#include <cmath>
#include <cstring>

#include "protocol/little_endian.h"
#include "protocol/strings.h"

namespace quorvel::protocol {

namespace {

// The text of a zero-terminated field of at most limit bytes.
std::string fieldText(const std::uint8_t* p, std::size_t limit) {
    // A name that fills its field has no terminator, so the limit ends it.
    std::size_t n = 0;
    while (n < limit && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Returns the first table entry that fits, or null. A prefix command accepts whatever follows its
// word; the others also need a number there, and without one the search goes on.
const CommandWord* findCommand(const char* text) {
    for (const CommandWord& c : kCommands) {
        if (!startsWith(text, c.word)) continue;
        if (c.kind == CommandKind::kPrefix) return &c;
        int value = 0;
        if (scanInt(text + std::strlen(c.word), value) > 0) return &c;
    }
    return nullptr;
}

namespace {

template <std::size_t N>
const char* nameOf(const CodeName (&table)[N], int code) {
    for (const CodeName& c : table)
        if (c.code == code) return c.name;
    // A code missing from the table still gives printable text, never null.
    return "unknown";
}

}  // namespace

const char* playmodeName(int playmode) {
    return nameOf(kPlaymodeNames, playmode);
}

const char* recmodeName(int recmode) {
    return nameOf(kRecmodeNames, recmode);
}

const char* kindName(std::uint8_t kind) {
    return nameOf(kKindNames, kind);
}

double meterDb(std::uint8_t meter) {
    // Both special bytes return before the logarithm. Faint lies below the lowest ordinary step,
    // as a byte of 1 gives about -42.1 dB.
    if (meter == kMeterSilent) return -200.0;
    if (meter == kMeterFaint) return -48.0;
    // Clamped so that a byte above full scale reads as full scale; 64 gives 20 * log10(0.5), about
    // -6 dB.
    const int top = meter > kMeterFullScale ? kMeterFullScale : meter;
    // The byte is the peak divided by 256; full scale is 32768.
    return 20.0 * std::log10(top / 128.0);
}

DecodeResult decodeStatus(const std::uint8_t* b, std::size_t size, Status& out, ReplyPort from) {
    // The exact size is checked before any byte is read, which the fixed offsets below rely on. On
    // either failure out is left untouched.
    if (size != kStatusSize) return DecodeResult::kWrongSize;
    if (b[kMagicAt] != kStatusMagic) return DecodeResult::kNotStatus;
    Status s;
    s.echo = b[kEchoAt];
    s.armed = loadLe32(b + kArmedAt);
    s.listen_left = b[kListenLeftAt];
    s.listen_right = b[kListenRightAt];
    s.play_left = b[kPlayLeftAt];
    s.play_right = b[kPlayRightAt];
    // Sent as one byte, so off (-1) arrives as 0xFF and must be sign-extended.
    s.rec_listen = signedByte(b[kRecListenAt]);
    s.rate = loadLe32(b + kRateAt);
    s.playmode = b[kPlaymodeAt];
    s.recmode = b[kRecmodeAt];
    std::memcpy(s.rec_meters, b + kRecMetersAt, kMeterCount);
    std::memcpy(s.play_meters, b + kPlayMetersAt, kMeterCount);
    s.samples_lost = b[kSamplesLostAt];
    // Read only from a local reply; from another port lost_ms keeps its default.
    if (from == ReplyPort::kLocal) s.lost_ms = loadLe32(b + kLocalLostMsAt);
    s.update_state = b[kUpdateStateAt];
    // Kept signed, since a negative value means that the free space is unknown, as
    // recordingSecondsLeft() expects.
    s.leftspace_mib = static_cast<std::int32_t>(loadLe32(b + kLeftSpaceAt));
    s.playtime = loadLe32(b + kPlaytimeAt);
    s.rectime = loadLe32(b + kRectimeAt);
    s.playfilenumber = b[kPlayFileNumberAt];
    s.recfilenumber = b[kRecFileNumberAt];
    s.list_counter = b[kListCounterAt];

    const std::uint8_t* rec = b + kRecNameAt;
    // The same bytes have two layouts, so recmode must be decoded first: a running recording's
    // name has the whole field, otherwise a shorter name is followed by the length.
    if (s.recmode == kRecRecording) {
        s.recname = fieldText(rec, kRecNameSize);
    } else {
        s.recname = fieldText(rec, kRecEntryNameSize);
        s.reclength = loadLe32(rec + kRecEntryLengthAt);
    }

    const std::uint8_t* entry = b + kPlayEntryAt;
    bool any = false;
    // Looks at the whole field, not just the name, so an entry with an empty name but a length or
    // kind still counts.
    for (std::size_t i = 0; i < kPlayEntrySize; ++i) any = any || entry[i] != 0;
    // 0xFF and 0xFE are also the indexes of entries 255 and 254; only a reply
    // without an entry has an all-zero field.
    s.list_restart = s.list_counter == kListRestart && !any;
    if (any) {
        s.has_entry = true;
        s.entry.index = s.list_counter;
        s.entry.name = fieldText(entry, kPlayEntryNameSize);
        s.entry.length = loadLe32(entry + kPlayEntryLengthAt);
        s.entry.kind = entry[kPlayEntryKindAt];
    }
    out = std::move(s);
    return DecodeResult::kOk;
}

}  // namespace quorvel::protocol
