#include "record/track_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/handles.h"
#include "protocol/journal.h"
#include "protocol/strings.h"
#include "record/capture_engine.h"

namespace quorvel {

namespace {

// True when a file whose name begins with prefix is in dir.
bool prefixInUse(const std::string& dir, const std::string& prefix) {
    DirHandle d(dir.c_str());
    if (!d) return false;
    while (const dirent* e = d.next())
        if (startsWith(e->d_name, prefix.c_str())) return true;
    return false;
}

// The calendar time seconds after tm, counted without regard to time zones or
// daylight saving, as a name is.
std::tm secondsAfter(std::tm tm, std::uint64_t seconds) {
    std::time_t t = ::timegm(&tm) + static_cast<std::time_t>(seconds);
    std::tm out{};
    ::gmtime_r(&t, &out);
    return out;
}

// Writes bytes from the iovecs at offset, going on after short writes; the
// bytes written, and the error when fewer than all.
std::size_t writeAllAt(int fd, iovec* iov, int count, off_t offset, int* error) {
    std::size_t done = 0;
    *error = 0;
    while (count > 0) {
        const ssize_t n = ::pwritev(fd, iov, std::min(count, IOV_MAX), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return done;
        }
        done += static_cast<std::size_t>(n);
        offset += n;
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return done;
}

off_t fileBytes(std::uint64_t frames) {
    return static_cast<off_t>(kWavDataAt + frames * kTrackSampleBytes);
}

}  // namespace

void buildTrackHeader(std::uint8_t* header, std::uint32_t rate, std::uint32_t frames) {
    const auto h = wavHeader({.channels = 1, .rate = rate, .bits = 8 * kTrackSampleBytes},
                             frames * kTrackSampleBytes);
    std::memcpy(header, h.data(), h.size());
}

std::string recordingPrefix(const std::tm& tm) {
    char name[kRecNameBytes];
    std::snprintf(name, sizeof name, "track_%04d-%02d-%02d_%02d%02d%02d_", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

TrackRecorder::TrackRecorder(const Context& ctx) : ctx_(ctx), queue_(ctx.state.recqueue) {}

TrackRecorder::~TrackRecorder() {
    // The numbers are withdrawn before the members close the files.
    for (auto& fd : ctx_.state.recordfile) fd.store(-1);
}

std::uint32_t TrackRecorder::rate() const {
    return std::max<std::uint32_t>(ctx_.state.actualRate.load(), 1);
}

std::string TrackRecorder::trackPath(int c) const {
    char channel[16];
    std::snprintf(channel, sizeof channel, "%02d.wav", c + 1);
    return ctx_.settings.track_dir + "/" + prefix_ + channel;
}

void TrackRecorder::step() {
    ctx_.state.recready.wait();
    drain();
}

void TrackRecorder::drain() {
    TakeEntry e;
    while (queue_.pop(e)) handle(e);
    queue_.trim();
}

void TrackRecorder::run(const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) step();
    drain();
}

void TrackRecorder::handle(const TakeEntry& e) {
    switch (e.kind) {
        case TakeEntry::kStart:
            startTake(e);
            break;
        case TakeEntry::kBlock: {
            if (!taking_) {
                queue_.giveBack(e.slot, true);
                break;
            }
            if (e.armed != armed_ || e.channels != channels_) {
                // The interface came back with another channel count: the files
                // end here, and the inputs it has go on in new ones.
                flushRun();
                closeFiles();
                openFiles(e.armed, e.channels);
            }
            run_[run_blocks_++] = e;
            const std::uint64_t end =
                position() + static_cast<std::uint64_t>(run_blocks_) * kBlockFrames;
            const auto piece =
                static_cast<std::uint64_t>(ctx_.settings.record_piece_blocks) * kBlockFrames;
            const std::uint64_t split_at = splitAt();
            // A run never holds more than half the queue's slots, so that the
            // capture engine always finds room while the disk keeps up.
            if (end % piece == 0 || end == split_at || run_blocks_ >= queue_.slots() / 2)
                flushRun();
            break;
        }
        case TakeEntry::kGap:
            if (!taking_) break;
            flushRun();
            lost(take_base_ + position(), e.frames);
            addSilence(e.frames);
            break;
        case TakeEntry::kEnd:
            if (taking_) endTake();
            break;
    }
}

void TrackRecorder::startTake(const TakeEntry& e) {
    if (taking_) endTake();
    ++takes_seen_;
    taking_ = true;
    ctx_.state.rec_lost_ms.store(0);
    start_tm_ = e.start;
    take_base_ = 0;
    lost_frames_ = 0;
    in_episode_ = false;
    disk_failing_ = false;
    // The take's memory from its first block on: the hot slots for its inputs.
    queue_.populateHot(static_cast<std::size_t>(std::popcount(e.armed)) * kPackedChannelBytes);
    openFiles(e.armed, e.channels);
}

void TrackRecorder::endTake() {
    EngineState& s = ctx_.state;
    flushRun(true);
    closeFiles();
    endLossEpisode();
    taking_ = false;
    // The guards see the take closed, unless the capture engine has started
    // another one meanwhile.
    s.reclock.store(kRecUnlocked);
    if (s.rec_takes.load() != takes_seen_) s.reclock.store(kRecLocked);
}

void TrackRecorder::openFiles(std::uint32_t armed, int channels) {
    EngineState& s = ctx_.state;
    armed_ = armed;
    channels_ = channels;
    file_frames_ = 0;
    silence_ = 0;
    file_count_ = 0;
    // Named after the time of the first frame the files hold: the take's
    // start, or the moment of a split or a new channel count.
    std::tm tm = secondsAfter(start_tm_, take_base_ / rate());
    prefix_ = recordingPrefix(tm);
    // A name already in the track directory (a recording started within the
    // same second) moves on to the next second, so no recording ever writes
    // into another's files.
    while (prefixInUse(ctx_.settings.track_dir, prefix_)) {
        tm = secondsAfter(tm, 1);
        prefix_ = recordingPrefix(tm);
    }
    say(Priority::kInfo, "open record files %scc.wav\n", prefix_.c_str());
    s.recfilename.writeString(0, kRecNameBytes, prefix_.c_str());
    for (int c = 0; c < kMaxChannels; ++c) {
        s.recordfile[c].store(-1);
        files_[c].reset();
    }
    for (int c = 0; c < channels; ++c) {
        if (((armed >> c) & 1u) == 0) continue;
        UniqueFd fd(::open(trackPath(c).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) {
            say(Priority::kError, "recordfile %d open error\n", c);
            continue;
        }
        files_[c] = std::move(fd);
        // A valid, empty WAV file from the first moment on. A disk with no
        // room even for the header gets no file for this channel, rather than
        // an empty one that no reader takes for a WAV file.
        if (!writeHeader(c) || ::ftruncate(files_[c].get(), fileBytes(0)) != 0) {
            files_[c].reset();
            ::unlink(trackPath(c).c_str());
            say(Priority::kError, "recordfile %d open error\n", c);
            continue;
        }
        s.recordfile[c].store(files_[c].get());
        ++file_count_;
    }
    syncFiles();
    // The new names survive a power cut too.
    const UniqueFd dir(::open(ctx_.settings.track_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

bool TrackRecorder::writeHeader(int c) {
    const int fd = files_[c].get();
    if (fd < 0) return false;
    std::uint8_t header[kWavHeaderBytes];
    buildTrackHeader(header, rate(), static_cast<std::uint32_t>(file_frames_));
    return ::pwrite(fd, header, kWavHeaderBytes, 0) == static_cast<ssize_t>(kWavHeaderBytes);
}

void TrackRecorder::syncFiles() {
    for (auto& fd : files_)
        if (fd) ::fdatasync(fd.get());
}

void TrackRecorder::closeFiles() {
    EngineState& s = ctx_.state;
    materialiseSilence();
    for (int c = 0; c < kMaxChannels; ++c) {
        if (!files_[c]) continue;
        writeHeader(c);
        ::fdatasync(files_[c].get());
        s.recordfile[c].store(-1);
        files_[c].reset();
    }
    take_base_ += file_frames_ + silence_;
    file_frames_ = 0;
    silence_ = 0;
    file_count_ = 0;
    say(Priority::kInfo, "Close Rec File write\n");
}

void TrackRecorder::flushRun(bool ending) {
    const int blocks = run_blocks_;
    if (blocks == 0) return;
    run_blocks_ = 0;
    const std::uint64_t at = position();
    const auto frames = static_cast<std::uint64_t>(blocks) * kBlockFrames;
    const std::uint64_t take_at = take_base_ + at;

    bool ok = true;
    int failed = -1, error = 0;
    if (file_count_ > 0) {
        iovec iov[kTakeQueueMaxSlots];
        int rank = 0;
        for (int c = 0; c < channels_ && ok; ++c) {
            if (((armed_ >> c) & 1u) == 0) continue;
            const int k = rank++;
            if (!files_[c]) continue;
            for (int b = 0; b < blocks; ++b) {
                iov[b].iov_base =
                    queue_.slot(run_[b].slot) + static_cast<std::size_t>(k) * kPackedChannelBytes;
                iov[b].iov_len = kPackedChannelBytes;
            }
            const std::size_t want = static_cast<std::size_t>(blocks) * kPackedChannelBytes;
            if (writeAllAt(files_[c].get(), iov, blocks, fileBytes(at), &error) != want) {
                ok = false;
                failed = c;
            }
        }
    }
    for (int b = 0; b < blocks; ++b) queue_.giveBack(run_[b].slot, ending);

    if (!ok) {
        // Every file goes back to where they all were, and the piece becomes
        // silence that the files take on once the disk takes writes again.
        for (auto& fd : files_)
            if (fd) [[maybe_unused]]
                const int cut = ::ftruncate(fd.get(), fileBytes(file_frames_));
        writeFailed(failed, error, blocks);
        lost(take_at, frames);
        silence_ += frames;
        return;
    }
    // The piece is in every file: silence before it, if any, is now a hole.
    file_frames_ = at + frames;
    silence_ = 0;
    if (disk_failing_) {
        disk_failing_ = false;
        say(Priority::kInfo, "recordfiles written again from %" PRIu64 " ms of the take\n",
            take_at * 1000 / rate());
    }
    std::uint64_t p = take_at;
    for (int b = 0; b < blocks; ++b, p += kBlockFrames) {
        const std::uint32_t missing = std::min<std::uint32_t>(run_[b].frames, kBlockFrames);
        if (missing < kBlockFrames) kept(p);
        if (missing > 0) lost(p + kBlockFrames - missing, missing);
    }
    for (int c = 0; c < kMaxChannels; ++c) writeHeader(c);
    syncFiles();
    if (!ending) splitIfDue();
}

void TrackRecorder::writeFailed(int c, int error, int blocks) {
    EngineState& s = ctx_.state;
    if (error == ENOSPC) s.leftspace.store(0);
    // One loss event per block lost, as the capture engine counts its own.
    for (int b = 0; b < blocks; ++b) countLossEvent(s);
    if (disk_failing_) return;
    disk_failing_ = true;
    say(Priority::kError, "recordfile %d write error: %s: %s\n", c, trackPath(c).c_str(),
        std::strerror(error));
}

std::uint64_t TrackRecorder::splitAt() const {
    return (ctx_.settings.split_frames / kHalfFrames + 1) * std::uint64_t{kHalfFrames};
}

void TrackRecorder::addSilence(std::uint64_t frames) {
    const std::uint64_t split_at = splitAt();
    while (frames > 0) {
        const std::uint64_t room = split_at > position() ? split_at - position() : frames;
        const std::uint64_t part = std::min(frames, room);
        silence_ += part;
        frames -= part;
        splitIfDue();
    }
}

void TrackRecorder::materialiseSilence() {
    if (silence_ == 0) return;
    bool ok = true;
    for (auto& fd : files_)
        if (fd && ::ftruncate(fd.get(), fileBytes(file_frames_ + silence_)) != 0) ok = false;
    if (!ok) {
        // No room even for a hole (a file system without them): the files end
        // together where their audio ends.
        for (auto& fd : files_)
            if (fd) [[maybe_unused]]
                const int cut = ::ftruncate(fd.get(), fileBytes(file_frames_));
        return;
    }
    file_frames_ += silence_;
    silence_ = 0;
}

void TrackRecorder::splitIfDue() {
    if (position() < splitAt()) return;
    // New files from here on, without a gap.
    closeFiles();
    openFiles(armed_, channels_);
}

void TrackRecorder::lost(std::uint64_t at, std::uint64_t frames) {
    if (frames == 0) return;
    if (in_episode_ && at != episode_end_) endLossEpisode();
    if (!in_episode_) {
        in_episode_ = true;
        episode_at_ = at;
    }
    episode_end_ = at + frames;
    lost_frames_ += frames;
    ctx_.state.rec_lost_ms.store(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(lost_frames_ * 1000 / rate(), 0xFFFFFFFFu)));
}

void TrackRecorder::kept(std::uint64_t at) {
    if (in_episode_ && at >= episode_end_) endLossEpisode();
}

void TrackRecorder::endLossEpisode() {
    if (!in_episode_) return;
    in_episode_ = false;
    const std::uint64_t r = rate();
    say(Priority::kWarning, "Rec loss: %" PRIu64 " ms of silence at %" PRIu64 " ms of the take\n",
        (episode_end_ - episode_at_) * 1000 / r, episode_at_ * 1000 / r);
}

}  // namespace quorvel
