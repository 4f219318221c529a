#include "control/length_probe.h"

#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/media_file.h"
#include "protocol/journal.h"
#include "protocol/little_endian.h"
#include "protocol/protocol.h"
#include "protocol/wav.h"

namespace quorvel {

namespace {

namespace p = protocol;

// probe_request while the probe is asked only to look at its stop flag.
constexpr int kProbeWake = -2;

constexpr std::size_t kId3v1Bytes = 128;
constexpr std::size_t kApeFooterBytes = 32;

// A length of whole seconds in frames at rate, as much of it as the entry's
// 32-bit field can hold.
std::uint32_t secondsInFrames(std::uint64_t seconds, std::uint32_t rate) {
    if (rate == 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX / rate) * rate);
}

// The samples per channel of the MP3 stream open in decoder, file_bytes long,
// its tags left out: the decoder estimates a stream without a frame count
// (no Xing or Info frame) from the bytes it is told the stream has, which
// would count the tags as audio. The first frame begins after the ID3v2 tags
// (and whatever else precedes it), which the decoder has skipped; -1 when
// the decoder cannot tell.
off_t mp3Samples(mpg123_handle* decoder, std::uint64_t file_bytes, std::uint64_t trailing) {
    const off_t audio_start = mpg123_framepos(decoder);
    if (audio_start >= 0 && static_cast<std::uint64_t>(audio_start) + trailing < file_bytes)
        mpg123_set_filesize(decoder, static_cast<off_t>(file_bytes - trailing) - audio_start);
    return mpg123_length(decoder);
}

}  // namespace

std::uint64_t trailingTagBytes(const std::uint8_t* tail, std::size_t tail_bytes,
                               std::uint64_t file_bytes) {
    std::uint64_t tags = 0;
    std::size_t end = tail_bytes;  // the end of what is still audio, within tail
    if (end >= kId3v1Bytes && std::memcmp(tail + end - kId3v1Bytes, "TAG", 3) == 0) {
        tags += kId3v1Bytes;
        end -= kId3v1Bytes;
    }
    if (end >= kApeFooterBytes) {
        const std::uint8_t* footer = tail + end - kApeFooterBytes;
        if (std::memcmp(footer, "APETAGEX", 8) == 0) {
            // The size counts the items and the footer; a header before them is flagged.
            std::uint64_t ape = loadLe32(footer + 12);
            if ((loadLe32(footer + 20) & 0x80000000u) != 0) ape += kApeFooterBytes;
            tags += ape;
        }
    }
    return std::min(tags, file_bytes);
}

LengthProbe::LengthProbe(const Context& ctx) : ctx_(ctx), mpghandle_(newQuietDecoder()) {}

bool LengthProbe::step() {
    EngineState& s = ctx_.state;
    int entry = s.probe_request.load();
    if (entry == kProbeWake) s.probe_request.compare_exchange_strong(entry, kNoProbeRequest);
    if (entry < 0) return false;
    if (entry < kPlayListEntries) measure(entry);
    // Only an idle probe is asked, so the request is still this one.
    s.probe_request.store(kNoProbeRequest);
    return true;
}

void LengthProbe::run(const std::atomic<bool>* stop) {
    EngineState& s = ctx_.state;
    while (stop == nullptr || !stop->load())
        if (!step()) s.probe_request.wait(kNoProbeRequest);
}

void LengthProbe::measure(int entry) {
    EngineState& s = ctx_.state;
    const std::size_t base = static_cast<std::size_t>(entry) * kPlayEntryBytes;
    char dir[kPathBytes];
    char name[kPlayEntryBytes];
    s.path.readString(0, kPathBytes, dir, sizeof dir);
    s.playfilelist.readString(base, p::kPlayEntryNameSize, name, sizeof name);
    if (s.playfilelist.get(base + p::kPlayEntryKindAt) != p::kKindAudio) return;

    // The entry's kind and length are stored only if the list still holds the
    // same name in the same folder: the media browser may have listed another
    // folder while the file was measured.
    auto store = [&](std::uint32_t length, std::uint8_t kind, bool with_length) {
        char dir_now[kPathBytes];
        char name_now[kPlayEntryBytes];
        s.path.readString(0, kPathBytes, dir_now, sizeof dir_now);
        s.playfilelist.readString(base, p::kPlayEntryNameSize, name_now, sizeof name_now);
        if (std::strcmp(dir, dir_now) != 0 || std::strcmp(name, name_now) != 0) return;
        if (with_length) s.playfilelist.setU32(base + p::kPlayEntryLengthAt, length);
        s.playfilelist.set(base + p::kPlayEntryKindAt, kind);
    };

    char filename[512];
    const int len = std::snprintf(filename, sizeof filename, "%s/%s", dir, name);
    // A path that does not fit is not opened: it can name no file on the stick.
    if (len < 3 || len >= static_cast<int>(sizeof filename)) {
        store(0, p::kKindUnknown, false);
        return;
    }
    const std::uint32_t rate = s.actualRate.load();
    const char kind = filename[len - 3];
    // Each measurement's lines are printed together once it is done, under one
    // lock of standard output, so that no other thread's line comes between.
    if (kind == 'w') {
        WavReading wav;
        {
            const UniqueFd fd = openMediaFile(ctx_.settings.media_root, filename);
            if (!fd) {
                ::flockfile(stdout);
                say(Priority::kDebug, "Get length wav: %s\n", filename);
                say(Priority::kWarning, "mp3playfile %d open error\n", 32);
                ::funlockfile(stdout);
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
        ::flockfile(stdout);
        say(Priority::kDebug, "Get length wav: %s\n", filename);
        say(Priority::kDebug, "Length %d\n", static_cast<int>(length));
        ::funlockfile(stdout);
        store(length, p::kKindWav, true);
    } else if (kind == 'm') {
        UniqueFd fd = openMediaFile(ctx_.settings.media_root, filename);
        std::uint64_t file_bytes = 0;
        std::uint64_t trailing = 0;
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
            file_bytes = static_cast<std::uint64_t>(st.st_size);
            std::uint8_t tail[kTrailingTagProbeBytes];
            const std::size_t want = std::min<std::uint64_t>(sizeof tail, file_bytes);
            const ssize_t got =
                ::pread(fd.get(), tail, want, static_cast<off_t>(file_bytes - want));
            if (got == static_cast<ssize_t>(want))
                trailing = trailingTagBytes(tail, want, file_bytes);
        }
        DecoderFile file;
        if (!mpghandle_ || !file.open(mpghandle_.get(), std::move(fd))) {
            ::flockfile(stdout);
            say(Priority::kDebug, "Get length mp3: %s\n", filename);
            say(Priority::kWarning, "Cannot open %s: %s\n", filename,
                mpghandle_ ? file.error() : "no decoder");
            ::funlockfile(stdout);
            return;
        }
        long sample_rate = 0;
        const int fmt = mpg123_getformat(mpghandle_.get(), &sample_rate, nullptr, nullptr);
        const off_t samples = mp3Samples(mpghandle_.get(), file_bytes, trailing);
        file.close();
        std::uint32_t length = 0;
        if (samples >= 0 && fmt == MPG123_OK && sample_rate > 0)
            length = secondsInFrames(
                static_cast<std::uint64_t>(samples) / static_cast<std::uint64_t>(sample_rate),
                rate);
        say(Priority::kDebug, "Get length mp3: %s\n", filename);
        store(length, p::kKindMp3, true);
    } else {
        store(0, p::kKindUnknown, false);
    }
}

void requestProbe(EngineState& s, int entry) {
    int idle = kNoProbeRequest;
    if (s.probe_request.compare_exchange_strong(idle, entry)) s.probe_request.notify_all();
}

void wakeProbe(EngineState& s) {
    int idle = kNoProbeRequest;
    s.probe_request.compare_exchange_strong(idle, kProbeWake);
    s.probe_request.notify_all();
}

void ProbeLengths(const Context& ctx, const std::atomic<bool>* stop) {
    LengthProbe(ctx).run(stop);
}

}  // namespace quorvel
