#include "control/status_reply.h"

#include <unistd.h>

#include <cstring>

#include "control/length_probe.h"
#include "protocol/little_endian.h"
#include "protocol/protocol.h"
#include "protocol/strings.h"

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

// The first progress value of an updater's end.
constexpr int kUpdateEnded = 100;

// Encodes the 32 peaks of one meter array into out and halves them.
void encodeMeters(std::atomic<std::int16_t>* meters, std::uint8_t* out) {
    for (int c = 0; c < kMaxChannels; ++c) {
        // One load feeds both the byte and the decay. A peak of 1024 with no new input goes out as
        // 4, 2, 1, then 0 from 128 down to 8, and as 255 from 4.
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
    // Whatever the table holds behind the terminator within the name field is not sent.
    for (; i < name_limit; ++i) out[i] = 0;
    for (; i < entry_bytes; ++i) out[i] = table.get(offset + i);
}

}  // namespace

std::uint8_t encodeMeter(std::int16_t peak) {
    // A 16-bit peak above 255 shifts down to 1 to 127, so loud values never collide with the faint
    // and silent codes; 300 gives 1. A negative peak counts as silent.
    if (peak > 255) return static_cast<std::uint8_t>(peak >> 8);
    if (peak >= 5) return protocol::kMeterFaint;
    return protocol::kMeterSilent;
}

StatusReply::StatusReply(const Context& ctx) : ctx_(ctx) {}

void StatusReply::addLocalFields(std::uint8_t* buf) const {
    storeLe32(buf + protocol::kLocalLostMsAt, ctx_.state.rec_lost_ms.load());
}

void StatusReply::readUpdateFifo() {
    const int fd = ctx_.state.fd_fifo.load();
    if (fd < 0) return;
    char fifobuf[64];
    const ssize_t n = ::read(fd, fifobuf, 63);
    if (n <= 0) return;
    fifobuf[n] = '\0';
    int value = 0;
    if (!startsWith(fifobuf, "update-state") || scanInt(fifobuf + 12, value) == 0) return;
    updatestate_ = value;
    // 0 to 99: a run under way, which may be one started by hand; from 100
    // on: its end (installed, or why not).
    EngineState& s = ctx_.state;
    if (value >= 0 && value < kUpdateEnded)
        s.update_until_ms.store(ctx_.seams.monotonic_ms() + ctx_.settings.update_silence_ms);
    else
        s.update_until_ms.store(0);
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
        copyEntry(s.playfilelist, base, kPlayEntryBytes, p::kPlayEntryNameSize, entry);
    } else {
        std::memset(entry, 0, p::kPlayEntrySize);
    }
    int next = counter + 1;
    if (next >= s.playlistlength.load()) next = kListCounterNone;
    s.playfilelistcounter.store(next);
    // The entry the next reply carries is measured meanwhile, off this thread,
    // if it has not been yet: it goes out with its length unless its file
    // takes longer to open than the paging takes to reach it, and then with
    // its length on a later pass.
    if (next >= 0 && next < kPlayListEntries &&
        s.playfilelist.get(static_cast<std::size_t>(next) * kPlayEntryBytes +
                           p::kPlayEntryKindAt) == p::kKindAudio)
        requestProbe(s, next);
}

}  // namespace quorvel
