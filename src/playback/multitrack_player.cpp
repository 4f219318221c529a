#include "playback/multitrack_player.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "common/end_process.h"
#include "common/handles.h"
#include "common/play_ring.h"
#include "common/widen_kernel.h"
#include "protocol/journal.h"
#include "protocol/protocol.h"
#include "protocol/wav.h"

namespace quorvel {

namespace {

constexpr int kBlockFileBytes = kBlockFrames * kTrackSampleBytes;  // 6144: one block of a track
// The recording list entry's length field, and the longest name prefix it holds
// (leaving room for the terminator).
constexpr std::size_t kLengthField = protocol::kRecEntryLengthAt;
constexpr std::size_t kLongestPrefix = protocol::kRecEntryNameSize - 1;
// What follows the prefix in a track file's name: the channel number and ".wav".
constexpr std::size_t kChannelSuffixChars = 6;
// A half is read in parts, each part of every track read and then widened into
// the ring, as the recorder writes its halves in parts: the read buffer holds
// one part of every channel, 3 MiB (with the play ring's 32 MiB, what a playback
// costs). The channels lie two cache lines more than a part apart, for the
// reason given at kTrackHalfPitch.
constexpr int kReadParts = 4;
constexpr int kPartBlocks = kHalfBlocks / kReadParts;      // 16
constexpr int kPartBytes = kPartBlocks * kBlockFileBytes;  // 98,304 of each track
constexpr int kPartPitch = kPartBytes + 128;
// The furthest track frame that a half read can start at and still be addressed
// by a file offset.
constexpr std::uint64_t kFurthestFrame =
    (static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - kWavDataAt) /
        kTrackSampleBytes -
    kHalfBlocks * kBlockFrames;
constexpr int kPreRollLead = 16;  // blocks the player runs ahead after a pre-roll
constexpr int kPreRollPending = kRingBlocks - kPreRollLead;  // 112 requests left to take

int ringIndex(int b) {
    return b & (kRingBlocks - 1);
}

// A name that can be a track file: not hidden, and a prefix before the channel
// number and ".wav" that a list entry holds with its terminator.
int isTrackName(const dirent* e) {
    const char* name = e->d_name;
    const std::size_t length = std::strlen(name);
    return name[0] != '.' && length > kChannelSuffixChars &&
           length - kChannelSuffixChars <= kLongestPrefix;
}

// Byte order of the names (strcmp compares unsigned bytes; no locale is involved).
int byteOrder(const dirent** a, const dirent** b) {
    return std::strcmp((*a)->d_name, (*b)->d_name);
}

// Reads up to n bytes from file offset at; fewer only at the end of the file or
// when a read fails.
long readFullAt(int fd, std::uint8_t* buf, long n, off_t at) {
    long got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, static_cast<std::size_t>(n - got), at + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    return got;
}

}  // namespace

MultitrackPlayer::MultitrackPlayer(const Context& ctx) : ctx_(ctx) {}

bool MultitrackPlayer::start() {
    say(Priority::kDebug, "PlayFileRead start\n");
    // One part of a half of every channel: all tracks' parts are read first and
    // then widened into the ring in one pass, frame after frame, since the
    // board's cache holds far less than a part. Pages are touched only once a
    // recording plays.
    if (!play_channel_buffer_.allocate(static_cast<std::size_t>(kMaxChannels) * kPartPitch)) {
        say(Priority::kError, "channel_buffer allocation error\n");
        return false;
    }
    return true;
}

MultitrackPlayer::~MultitrackPlayer() {
    // The numbers are withdrawn before the members close the files.
    for (auto& fd : ctx_.state.playfile) fd.store(-1);
}

void MultitrackPlayer::setTrackFile(int c, UniqueFd fd) {
    ctx_.state.playfile[c].store(fd.get());
    tracks_[c] = std::move(fd);
}

void MultitrackPlayer::closeTrackFiles() {
    for (int c = 0; c < kMaxChannels; ++c) setTrackFile(c, UniqueFd());
}

void MultitrackPlayer::run() {
    EngineState& s = ctx_.state;
    while (s.playrun.load() == kRunning) {
        beginPass();
        while (passContinues()) {
            if (isPlayingCode(newrecmode_))
                iterate();
            else if (resting())
                restWhileIdle();
            else
                idleStep();
        }
        endPass();
    }
    say(Priority::kDebug, "playrun: %d \n", s.playrun.load());
}

bool MultitrackPlayer::passContinues() const {
    return newrecmode_ == oldrecmode_ && ctx_.state.playrun.load() == kRunning;
}

void MultitrackPlayer::beginPass() {
    EngineState& s = ctx_.state;
    say(Priority::kDebug, "PlayFileRead main loop\n");
    file_length_ = 0;
    // A countdown of an earlier playback must not end this pass's one.
    endcounter_ = -1;
    listRecordings();
    if (isPlayingCode(newrecmode_)) {
        startPlayback();
    } else {
        closeTrackFiles();
    }
    s.rec_seek_changed.store(kSeekNone);  // a seek asked for before this point is dropped
}

void MultitrackPlayer::listRecordings() {
    EngineState& s = ctx_.state;
    // In byte order of the names, which for the recorder's names is the order
    // of their times: one recording's files come one after another and give one
    // entry, whatever order the file system keeps them in.
    const ScandirEntries names(ctx_.settings.track_dir.c_str(), isTrackName, byteOrder);
    if (names.count() < 0) return;  // the old list stays
    int i = 0;
    for (int k = 0; k < names.count() && i < kRecListEntries; ++k) {
        const char* name = names[k]->d_name;
        const std::size_t n = std::strlen(name) - kChannelSuffixChars;
        // A run of one recording's files gives one entry.
        bool different = i == 0;
        const std::size_t previous = static_cast<std::size_t>(i - 1) * kRecEntryBytes;
        for (std::size_t ix = 0; !different && ix < n; ++ix)
            different = static_cast<std::uint8_t>(name[ix]) != s.recfilelist.get(previous + ix);
        if (!different) continue;

        // An entry that held another recording loses that one's length.
        const std::size_t entry = static_cast<std::size_t>(i) * kRecEntryBytes;
        bool same = s.recfilelist.get(entry + n) == 0;
        for (std::size_t ix = 0; same && ix < n; ++ix)
            same = static_cast<std::uint8_t>(name[ix]) == s.recfilelist.get(entry + ix);
        if (!same) {
            s.recfilelist.write(entry, name, n);
            s.recfilelist.set(entry + n, 0);
            s.recfilelist.setU32(entry + kLengthField, 0);
        }
        say(Priority::kDebug, "%s\n", name);
        ++i;
    }
    if (i < 1) {
        // No recording: the one entry names none.
        s.recfilelist.set(0, 0);
        s.recfilelist.setU32(kLengthField, 0);
        i = 1;
    }
    s.reclistlength.store(i);
    if (s.recfilenumber.load() >= i) s.recfilenumber.store(i - 1);
}

int MultitrackPlayer::engineNext(int taken) const {
    return ringIndex(bn_ + ctx_.state.recplayrequest.value() + taken);
}

bool MultitrackPlayer::engineMayBeStalled() const {
    EngineState& s = ctx_.state;
    return s.mp3playrequest.value() > kRingStallLimit || s.cuemode.load() > kCuePending;
}

void MultitrackPlayer::preRoll(int svalue, int taken) {
    EngineState& s = ctx_.state;
    if (svalue > kRingBlocks) svalue = kRingBlocks;
    const bool stalled = svalue > kRingStallLimit || engineMayBeStalled();
    const int first = ringIndex(bn_ + svalue);  // the block the engine writes next

    // Silence the 64 blocks from there. They are unflagged rather than cleared:
    // the engine may be sending the first of them at this moment.
    bool was_up[kHalfBlocks];
    for (int j = 0; j < kHalfBlocks; ++j)
        was_up[j] = s.playbufferOK[ringIndex(first + j)].exchange(0) != 0;
    const int moved = ringIndex(engineNext(taken) - first);
    for (int j = 0; j <= moved && j < kHalfBlocks; ++j)
        if (was_up[j]) unsure_[ringIndex(first + j)] = true;
    if (stalled) unsure_[first] = true;

    // Leave 112 requests to take at once, running 16 blocks ahead of the engine.
    // Done in one direction, so the count never passes the engine's limit.
    for (int k = svalue; k < kPreRollPending; ++k) s.recplayrequest.post();
    for (int k = kPreRollPending; k < svalue; ++k) s.recplayrequest.wait();
    bn_ = ringIndex(first + kPreRollLead);
    // The audio starts at this block, which the engine reaches 16 blocks from
    // now, whatever half it is in: the half-fill of this block's half writes
    // from here on and leaves the blocks before it silent.
    audio_from_ = bn_ % kHalfBlocks;
    // What was counted down belongs to the audio before this point.
    endcounter_ = -1;
}

void MultitrackPlayer::startPlayback() {
    EngineState& s = ctx_.state;
    const int channels = s.playchannels();
    say(Priority::kDebug, "Playchannels %d\n", channels);
    preRoll(s.recplayrequest.value(), 0);
    next_frame_ = 0;
    ring_to_hand_back_ = false;
    headerread_ = 1;
    length_frames_ = -1;
    closeTrackFiles();

    // Only a listed entry is played; without one the playback runs silent.
    const int index = newrecmode_ - kEntryCodeBase;
    char prefix[kRecEntryBytes];
    std::size_t n = 0;
    if (index >= 0 && index < s.reclistlength.load() && index < kRecListEntries)
        n = s.recfilelist.readString(static_cast<std::size_t>(index) * kRecEntryBytes, kLengthField,
                                     prefix, sizeof prefix);
    const std::string base = ctx_.settings.track_dir + "/" + std::string(prefix, n);
    for (int c = 0; n > 0 && c < channels; ++c) {
        char number[16];
        std::snprintf(number, sizeof number, "%02d.wav", c + 1);
        const std::string path = base + number;
        say(Priority::kDebug, "%s\n", path.c_str());
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            say(Priority::kWarning, "playfile %d open error\n", c);
            continue;
        }
        const int fd = file.get();
        setTrackFile(c, std::move(file));
        // What plays ends with the longest track, whatever a header cut short by a
        // power cut says.
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            length_frames_ = std::max<std::int64_t>(
                length_frames_,
                std::max<std::int64_t>(st.st_size - static_cast<std::int64_t>(kWavDataAt), 0) /
                    kTrackSampleBytes);
        if (headerread_ == 1) {
            // The data size of the first file that opens gives the length.
            std::array<std::uint8_t, kWavHeaderBytes> header;
            const std::uint32_t bytes =
                parseWavFields(header.data(), readWavHeader(fd, header)).data_bytes.value_or(0);
            const std::uint32_t samples = bytes / kTrackSampleBytes;
            say(Priority::kDebug, "Length %d\n", static_cast<int>(samples));
            s.recfilelist.setU32(static_cast<std::size_t>(index) * kRecEntryBytes + kLengthField,
                                 samples);
            headerread_ = 0;
        }
    }
    say(Priority::kDebug, "fill buffer\n");
}

void MultitrackPlayer::iterate() {
    ctx_.state.recplayrequest.wait();
    takeBlock();
}

void MultitrackPlayer::idleStep() {
    // Idle, the player may fall behind the engine (by far less than the 126
    // blocks the engine allows): it sleeps a few blocks' time and then takes
    // every request waiting, so a playback asked for starts within that time.
    EngineState& s = ctx_.state;
    const std::uint64_t rate = std::max<std::uint32_t>(s.actualRate.load(), 1);
    ctx_.seams.sleep_us(static_cast<unsigned>(std::uint64_t{ctx_.settings.idle_producer_blocks} *
                                              kBlockFrames * 1000000 / rate));
    iterate();  // at least one: while the engine holds the ring there is none
    while (passContinues() && s.recplayrequest.tryWait()) takeBlock();
}

bool MultitrackPlayer::resting() const {
    const EngineState& s = ctx_.state;
    const int recmode = s.recmode.load();
    return !isPlayingCode(newrecmode_) && newrecmode_ == -recmode && recmode != kRecPlaying &&
           endcounter_ < 0 && !ring_to_hand_back_ && s.playlock.load() != kLockMultitrack &&
           s.rec_seek_changed.load() != kSeekRequested && s.playrun.load() == kRunning;
}

void MultitrackPlayer::restWhileIdle() {
    EngineState& s = ctx_.state;
    for (;;) {
        const std::uint32_t seen = s.idle_wake.load();
        // The blocks the engine passed meanwhile, each as an idle takeBlock()
        // would take it: nothing but the position moving on. All of them came
        // before whatever woke the player, so it notices a change at the next
        // request, as it would have without resting.
        while (s.recplayrequest.tryWait()) bn_ = ringIndex(bn_ + 1);
        if (!resting()) return;
        s.idle_wake.wait(seen);
    }
}

void MultitrackPlayer::takeBlock() {
    EngineState& s = ctx_.state;
    svalue_ = s.recplayrequest.value() + 1;
    if (svalue_ > kRingBlocks) svalue_ = kRingBlocks;

    if (s.rec_seek_changed.load() == kSeekRequested) {
        s.rec_seek_changed.store(kSeekRunning);
        const std::uint32_t seconds = s.rec_seek.load();
        const std::uint32_t rate = s.actualRate.load();
        rec_seek_sample_ = seconds * rate;  // wraps like the position it is the base of
        file_length_ = rec_seek_sample_;
        // Only a playback is moved: while none plays the ring may be the file
        // player's, and the seek is dropped at the next pass.
        if (isPlayingCode(newrecmode_)) {
            next_frame_ = static_cast<std::uint64_t>(seconds) * rate;
            preRoll(svalue_, 1);
            svalue_ = s.recplayrequest.value();
        }
    }

    if (isPlayingCode(newrecmode_)) {
        if ((bn_ + 1) % kHalfBlocks == 0) fillHalf();
        file_length_ += kBlockFrames;
        s.rectime.store(reportedPosition(
            std::int64_t{file_length_} + std::int64_t{svalue_ - kRingBlocks} * kBlockFrames,
            length_frames_));
    }

    // The end of the recording: the playback stops once the engine has sent
    // the last block that holds audio. Only a playback is stopped; a recording
    // asked for meanwhile goes on.
    if (endcounter_ >= 0 && endcounter_ <= svalue_) {
        int playing = kRecPlaying;
        s.recmode.compare_exchange_strong(playing, kRecStopped);
        endcounter_ = -1;
    }
    if (endcounter_ >= 0) --endcounter_;

    bn_ = ringIndex(bn_ + 1);

    const int recmode = s.recmode.load();
    if (recmode == kRecPlaying) {
        // A number past the list plays silent like any unlisted one; held at one past
        // the list, so that the transport state cannot overflow.
        newrecmode_ = std::min(s.recfilenumber.load(), kRecListEntries) + kEntryCodeBase;
    } else {
        newrecmode_ = -recmode;
        // The output is free again in the iteration that sees the playback end.
        int held = kLockMultitrack;
        s.playlock.compare_exchange_strong(held, kLockFree);
        if (ring_to_hand_back_) handBackRing();
    }
}

void MultitrackPlayer::handBackRing() {
    EngineState& s = ctx_.state;
    // The file player has the output now: the ring is its to hand back.
    if (s.playlock.load() == kLockFilePlayer) {
        ring_to_hand_back_ = false;
        return;
    }
    // The block the engine was sending when the playback ended is out two
    // blocks later.
    if (ringIndex(engineNext(0) - ended_at_) < 2) return;
    if (handBackPlayRing(s)) ring_to_hand_back_ = false;
}

void MultitrackPlayer::fillHalf() {
    EngineState& s = ctx_.state;
    const int first = bn_ - (kHalfBlocks - 1);
    auto inHalf = [first](int b) { return b >= first && b < first + kHalfBlocks; };

    // Unflag the half first, noting the blocks the engine may be sending now.
    const int before = engineNext(1);
    bool was_up[kHalfBlocks];
    for (int j = 0; j < kHalfBlocks; ++j) was_up[j] = s.playbufferOK[first + j].exchange(0) != 0;
    const int engine = engineNext(1);
    for (int b = before;; b = ringIndex(b + 1)) {
        if (inHalf(b) && was_up[b - first]) unsure_[b] = true;
        if (b == engine) break;
    }
    // The block the engine stands on is left alone if it may still be sending
    // it, or clearing it in a ring stall.
    const bool stalled = s.recplayrequest.value() + 1 > kRingStallLimit || engineMayBeStalled();
    const int skip = inHalf(engine) && (unsure_[engine] || stalled) ? engine - first : -1;
    for (int j = 0; j < kHalfBlocks; ++j)
        if (j != skip) unsure_[first + j] = false;

    // The audio of this half: from audio_from_ (after a pre-roll, the block the
    // engine reaches first) up to the end of the half or of the recording.
    const int from = audio_from_;
    audio_from_ = 0;
    const int end = endcounter_ < 0 ? readHalf(first, from, skip) : from;
    // Every rewritten block's flag is stored, so the engine sees the block whole.
    for (int j = 0; j < kHalfBlocks; ++j)
        if (j != skip) s.playbufferOK[first + j].store(j >= from && j < end ? 1 : 0);
    if (s.rec_seek_changed.load() == kSeekRunning) s.rec_seek_changed.store(kSeekNone);
}

int MultitrackPlayer::readHalf(int first, int from, int skip) {
    EngineState& s = ctx_.state;
    const DeviceGeometry g = s.play_geometry.load();
    const int channels = g.channels;
    std::uint8_t* const half = s.playbuffer.get() + first * g.block_bytes;
    bool any_track = false;
    for (int c = 0; c < channels; ++c) any_track = any_track || tracks_[c];
    // A recording of which no file opened plays silent until it is stopped.
    if (!any_track) return from;

    // Every channel from the same frame, so that all play in step; a track that
    // has ended, or a target beyond any file offset, reads nothing.
    const std::uint64_t frame = next_frame_;
    next_frame_ += static_cast<std::uint64_t>(kHalfBlocks - from) * kBlockFrames;
    const bool reachable = frame <= kFurthestFrame;
    int end = from;
    bool ended = false;
    for (int part = from; part < kHalfBlocks && !ended;) {
        const int part_end = (part / kPartBlocks + 1) * kPartBlocks;
        const long want = static_cast<long>(part_end - part) * kBlockFileBytes;
        const off_t at = static_cast<off_t>(
            kWavDataAt +
            (frame + static_cast<std::uint64_t>(part - from) * kBlockFrames) * kTrackSampleBytes);
        long got[kMaxChannels] = {};
        long most = 0;
        for (int c = 0; c < channels; ++c) {
            if (!tracks_[c] || !reachable) continue;
            got[c] = readFullAt(tracks_[c].get(), partOf(c), want, at);
            got[c] -= got[c] % kTrackSampleBytes;  // a sample cut short is none
            most = std::max(most, got[c]);
        }
        // The blocks the longest track reached, its last one up to where it ends;
        // every other track is silent from its own end on.
        const int blocks = static_cast<int>((most + kBlockFileBytes - 1) / kBlockFileBytes);
        const std::uint8_t* from_track[kMaxChannels];
        for (int c = 0; c < channels; ++c) {
            from_track[c] = tracks_[c] ? partOf(c) : nullptr;
            if (from_track[c] != nullptr && got[c] < static_cast<long>(blocks) * kBlockFileBytes)
                std::memset(partOf(c) + got[c], 0,
                            static_cast<std::size_t>(blocks * kBlockFileBytes - got[c]));
        }
        widenBlocks(from_track, channels, part, part + blocks, skip, half, g);
        end = part + blocks;
        ended = most < want;
        part = part_end;
    }
    if (ended) {
        // The end of the recording: every track ended in this half. The
        // countdown lasts until the engine has sent the half's last audio block.
        say(Priority::kDebug, "EOF\n");
        endcounter_ = end + kHalfBlocks + 1;
    }
    return end;
}

std::uint8_t* MultitrackPlayer::partOf(int c) {
    return play_channel_buffer_.get() + static_cast<std::size_t>(c) * kPartPitch;
}

void MultitrackPlayer::widenBlocks(const std::uint8_t* const* tracks, int channels, int from,
                                   int to, int skip, std::uint8_t* half, const DeviceGeometry& g) {
    // The runs of blocks before and after the skipped one.
    const int cut = skip >= from && skip < to ? skip : to;
    const int runs[2][2] = {{from, cut}, {cut == to ? to : cut + 1, to}};
    for (const auto& run : runs) {
        if (run[1] <= run[0]) continue;
        const std::uint8_t* src[kMaxChannels];
        for (int c = 0; c < channels; ++c)
            src[c] = tracks[c] ? tracks[c] + (run[0] - from) * kBlockFileBytes : nullptr;
        widen24To32Channels(src, channels, static_cast<std::size_t>(run[1] - run[0]) * kBlockFrames,
                            half + run[0] * g.block_bytes, g.stride);
    }
}

void MultitrackPlayer::endPass() {
    EngineState& s = ctx_.state;
    if (isPlayingCode(oldrecmode_)) {
        // The read buffer is needed again only by the next playback, and the
        // ring once nothing of this one can sound any more.
        play_channel_buffer_.release();
        ring_to_hand_back_ = !isPlayingCode(newrecmode_);
        ended_at_ = engineNext(0);
    }
    oldrecmode_ = newrecmode_;
    // Towards a playback (or away from one at the thread's end) no old block may sound.
    if (isPlayingCode(oldrecmode_)) {
        for (int b = 0; b < kRingBlocks; ++b) {
            s.playbufferOK[b].store(0);
            say(Priority::kDebug, "emptybuffer %d\n", b);
        }
    }
    closeTrackFiles();
}

void PlayFileRead(const Context& ctx) {
    {
        MultitrackPlayer player(ctx);
        if (!player.start()) endProcess(1);  // it cannot read a track without its buffer
        player.run();
    }
    ctx.state.playrun.store(kRunEnded);
}

}  // namespace quorvel
