#include "control/status_reply.h"

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/journal.h"
#include "common/little_endian.h"
#include "common/media_file.h"
#include "common/protocol.h"
#include "common/strings.h"
#include "common/wav.h"

namespace quorvel {

// The reply is laid out by the shared protocol definition. Its single bytes are
// the low 8 bits of the engine's values, so the engine's own codes arrive as the
// client reads them.
static_assert(protocol::kStatusSize == kStatusBytes);
static_assert(protocol::kRecNameSize == kRecNameBytes);
static_assert(static_cast<std::uint8_t>(kListCounterNone) == protocol::kListNoEntry);
static_assert(static_cast<std::uint8_t>(kListCounterRestart) == protocol::kListRestart);
static_assert(static_cast<std::uint8_t>(kRecListenOff) == protocol::kRecListenOffByte);

namespace {

// Encodes the 32 peaks of one meter array into out and halves them.
void encodeMeters(std::atomic<std::int16_t>* meters, std::uint8_t* out) {
    for (int c = 0; c < kMaxChannels; ++c) {
        const std::int16_t m = meters[c].load();
        out[c] = encodeMeter(m);
        meters[c].store(static_cast<std::int16_t>(m >> 1));
    }
}

// Copies a list entry's name up to its terminator, zeros up to name_limit, then
// the rest of the entry as stored.
template <std::size_t N>
void copyEntry(const SharedBytes<N>& table, std::size_t offset, std::size_t entry_bytes,
               std::size_t name_limit, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i < name_limit; ++i) {
        out[i] = table.get(offset + i);
        if (out[i] == 0) break;
    }
    for (; i < name_limit; ++i) out[i] = 0;
    for (; i < entry_bytes; ++i) out[i] = table.get(offset + i);
}

// A length of whole seconds in frames at rate, as much of it as the entry's
// 32-bit field can hold.
std::uint32_t secondsInFrames(std::uint64_t seconds, std::uint32_t rate) {
    if (rate == 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX / rate) * rate);
}

}  // namespace

std::uint8_t encodeMeter(std::int16_t peak) {
    if (peak > 255) return static_cast<std::uint8_t>(peak >> 8);
    if (peak >= 5) return protocol::kMeterFaint;
    return protocol::kMeterSilent;
}

StatusReply::StatusReply(const Context& ctx) : ctx_(ctx), mpghandle_(newQuietDecoder()) {}

void StatusReply::readUpdateFifo() {
    const int fd = ctx_.state.fd_fifo.load();
    if (fd < 0) return;
    char fifobuf[64];
    const ssize_t n = ::read(fd, fifobuf, 63);
    if (n <= 0) return;
    fifobuf[n] = '\0';
    int value = 0;
    if (startsWith(fifobuf, "update-state") && scanInt(fifobuf + 12, value) > 0)
        updatestate_ = value;
}

void StatusReply::probeLength(int entry) {
    EngineState& s = ctx_.state;
    namespace p = protocol;
    const std::size_t base = static_cast<std::size_t>(entry) * kPlayEntryBytes;
    char dir[kPathBytes];
    char name[kPlayEntryBytes];
    s.path.readString(0, kPathBytes, dir, sizeof dir);
    s.playfilelist.readString(base, p::kPlayEntryNameSize, name, sizeof name);

    char filename[512];
    const int len = std::snprintf(filename, sizeof filename, "%s/%s", dir, name);
    // A path that does not fit is not opened: it can name no file on the stick.
    if (len < 3 || len >= static_cast<int>(sizeof filename)) {
        s.playfilelist.set(base + p::kPlayEntryKindAt, p::kKindUnknown);
        return;
    }
    const std::uint32_t rate = s.actualRate.load();
    const char kind = filename[len - 3];
    if (kind == 'w') {
        say(Priority::kDebug, "Get length wav: %s\n", filename);
        WavReading wav;
        {
            const UniqueFd fd = openMediaFile(ctx_.settings.media_root, filename);
            if (!fd) {
                say(Priority::kWarning, "mp3playfile %d open error\n", 32);
                return;
            }
            wav = readWavStream(fd.get());
        }
        // The length the player plays, in whole seconds; a file it refuses has none.
        std::uint32_t length = 0;
        if (wav.ok()) {
            const WavStream& w = wav.stream;
            length = secondsInFrames(w.data_bytes / (std::uint64_t{w.format.rate} * w.block_align),
                                     rate);
        }
        say(Priority::kDebug, "Length %d\n", static_cast<int>(length));
        s.playfilelist.setU32(base + p::kPlayEntryLengthAt, length);
        s.playfilelist.set(base + p::kPlayEntryKindAt, p::kKindWav);
    } else if (kind == 'm') {
        say(Priority::kDebug, "Get length mp3: %s\n", filename);
        DecoderFile file;
        if (!mpghandle_ ||
            !file.open(mpghandle_.get(), openMediaFile(ctx_.settings.media_root, filename))) {
            say(Priority::kWarning, "Cannot open %s: %s\n", filename,
                mpghandle_ ? file.error() : "no decoder");
            return;
        }
        const off_t samples = mpg123_length(mpghandle_.get());
        long sample_rate = 0;
        const int fmt = mpg123_getformat(mpghandle_.get(), &sample_rate, nullptr, nullptr);
        file.close();
        std::uint32_t length = 0;
        if (samples >= 0 && fmt == MPG123_OK && sample_rate > 0)
            length = secondsInFrames(
                static_cast<std::uint64_t>(samples) / static_cast<std::uint64_t>(sample_rate),
                rate);
        s.playfilelist.setU32(base + p::kPlayEntryLengthAt, length);
        s.playfilelist.set(base + p::kPlayEntryKindAt, p::kKindMp3);
    } else {
        s.playfilelist.set(base + p::kPlayEntryKindAt, p::kKindUnknown);
    }
}

void StatusReply::build(std::uint8_t* buf) {
    namespace p = protocol;
    EngineState& s = ctx_.state;
    buf[p::kMagicAt] = p::kStatusMagic;
    for (std::size_t i = 0; i < p::kArmedSize; ++i)
        buf[p::kArmedAt + i] = s.rec_channelmode[i].load();
    buf[p::kListenLeftAt] = s.listen_channel[0].load();
    buf[p::kListenRightAt] = s.listen_channel[1].load();
    buf[p::kPlayLeftAt] = s.play_channel[0].load();
    buf[p::kPlayRightAt] = s.play_channel[1].load();
    buf[p::kRecListenAt] = static_cast<std::uint8_t>(s.rec_listen.load());
    storeLe32(buf + p::kRateAt, s.actualRate.load());
    buf[p::kPlaymodeAt] = static_cast<std::uint8_t>(s.playmode.load());
    const int recmode = s.recmode.load();
    buf[p::kRecmodeAt] = static_cast<std::uint8_t>(recmode);
    encodeMeters(s.meter_rec.get(), buf + p::kRecMetersAt);
    encodeMeters(s.meter_play.get(), buf + p::kPlayMetersAt);
    buf[p::kSamplesLostAt] = static_cast<std::uint8_t>(s.samples_lost.load());
    readUpdateFifo();
    buf[p::kUpdateStateAt] = static_cast<std::uint8_t>(updatestate_);
    storeLe32(buf + p::kLeftSpaceAt, static_cast<std::uint32_t>(s.leftspace.load()));
    storeLe32(buf + p::kPlaytimeAt, s.playtime.load());
    storeLe32(buf + p::kRectimeAt, s.rectime.load());
    buf[p::kPlayFileNumberAt] = static_cast<std::uint8_t>(s.playfilenumber.load());
    const int recfilenumber = s.recfilenumber.load();
    buf[p::kRecFileNumberAt] = static_cast<std::uint8_t>(recfilenumber);

    std::uint8_t* name = buf + p::kRecNameAt;
    if (recmode == kRecRecording) {
        std::size_t i = 0;
        for (; i < p::kRecNameSize; ++i) {
            name[i] = s.recfilename.get(i);
            if (name[i] == 0) break;
        }
        for (; i < p::kRecNameSize; ++i) name[i] = 0;
    } else if (recfilenumber >= 0 && recfilenumber < kRecListEntries) {
        copyEntry(s.recfilelist, static_cast<std::size_t>(recfilenumber) * kRecEntryBytes,
                  kRecEntryBytes, p::kRecEntryNameSize, name);
    } else {
        // No recording selected (an empty list): nothing to name.
        std::memset(name, 0, p::kRecNameSize);
    }

    const int counter = s.playfilelistcounter.load();
    buf[p::kListCounterAt] = static_cast<std::uint8_t>(counter);
    std::uint8_t* entry = buf + p::kPlayEntryAt;
    if (counter >= 0 && counter < kPlayListEntries) {
        const std::size_t base = static_cast<std::size_t>(counter) * kPlayEntryBytes;
        if (s.playfilelist.get(base + p::kPlayEntryKindAt) == p::kKindAudio) probeLength(counter);
        copyEntry(s.playfilelist, base, kPlayEntryBytes, p::kPlayEntryNameSize, entry);
    } else {
        std::memset(entry, 0, p::kPlayEntrySize);
    }
    int next = counter + 1;
    if (next >= s.playlistlength.load()) next = kListCounterNone;
    s.playfilelistcounter.store(next);
}

}  // namespace quorvel
