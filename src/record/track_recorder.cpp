#include "record/track_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/end_process.h"
#include "common/handles.h"
#include "common/strings.h"
#include "record/sample_kernels.h"

namespace quorvel {

namespace {

// Mode changes are looked at only on blocks with at most this many waiting.
constexpr int kModeCheckBacklog = 2;

// True when a file whose name begins with prefix is in dir.
bool prefixInUse(const std::string& dir, const std::string& prefix) {
    DirHandle d(dir.c_str());
    if (!d) return false;
    while (const dirent* e = d.next())
        if (startsWith(e->d_name, prefix.c_str())) return true;
    return false;
}

// The calendar second after tm, counted without regard to time zones or
// daylight saving, as a name is.
std::tm nextSecond(std::tm tm) {
    std::time_t t = ::timegm(&tm) + 1;
    std::tm out{};
    ::gmtime_r(&t, &out);
    return out;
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

TrackRecorder::TrackRecorder(const Context& ctx) : ctx_(ctx) {}

TrackRecorder::~TrackRecorder() {
    // The numbers are withdrawn before the members close the files.
    for (auto& fd : ctx_.state.recordfile) fd.store(-1);
}

void TrackRecorder::setTrackFile(int c, UniqueFd fd) {
    ctx_.state.recordfile[c].store(fd.get());
    files_[c] = std::move(fd);
}

bool TrackRecorder::start() {
    // One part of a half of every channel: the ring is packed frame after frame,
    // every channel at once, since the board's cache holds far less than a half.
    if (!channel_buffer_.allocate(static_cast<std::size_t>(kMaxChannels) * kTrackPartPitch)) {
        std::printf("channel_buffer allocation error\n");
        return false;
    }
    bn_ = 0;
    run_blocks_ = 0;
    run_geometry_ = ctx_.state.rec_geometry.load();
    file_length_ = 0;
    newrecmode_ = oldrecmode_ = ctx_.state.recmode.load();
    openRecording(false);
    return true;
}

std::string TrackRecorder::trackPath(int c) const {
    char channel[16];
    std::snprintf(channel, sizeof channel, "%02d.wav", c + 1);
    return ctx_.settings.track_dir + "/" + prefix_ + channel;
}

void TrackRecorder::openRecording(bool goes_on) {
    EngineState& s = ctx_.state;
    std::tm tm = ctx_.seams.local_time();
    for (int c = 0; c < kMaxChannels; ++c) setTrackFile(c, UniqueFd());
    if (newrecmode_ != kRecRecording) {
        s.reclock.store(kRecUnlocked);
        return;
    }
    s.reclock.store(kRecLocked);
    file_length_ = 0;
    // A name already in the track directory (a recording started within the
    // same second) moves on to the next second, so no recording ever writes
    // into another's files.
    prefix_ = recordingPrefix(tm);
    while (prefixInUse(ctx_.settings.track_dir, prefix_)) {
        tm = nextSecond(tm);
        prefix_ = recordingPrefix(tm);
    }
    std::printf("open record files %scc.wav\n", prefix_.c_str());
    s.recfilename.writeString(0, kRecNameBytes, prefix_.c_str());

    // The files hold the run from its start on, so they take its channel count.
    const int channels = run_geometry_.channels;
    if (!goes_on) armed_ = armedMask(s);
    const std::uint32_t mask = armed_;
    for (int c = 0; c < kMaxChannels; ++c) {
        file_frames_[c] = 0;
        write_failed_[c] = false;
    }
    for (int c = 0; c < channels; ++c) {
        if (((mask >> c) & 1u) == 0) continue;
        UniqueFd fd(::open(trackPath(c).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) {
            std::printf("recordfile %d open error\n", c);
            continue;
        }
        setTrackFile(c, std::move(fd));
        // A valid, empty WAV file from the first moment on. A disk with no
        // room even for the header gets no file for this channel, rather than
        // an empty one that no reader takes for a WAV file.
        if (!writeHeader(c)) {
            setTrackFile(c, UniqueFd());
            ::unlink(trackPath(c).c_str());
            std::printf("recordfile %d open error\n", c);
            continue;
        }
        ::lseek(files_[c].get(), kWavDataAt, SEEK_SET);
    }
}

bool TrackRecorder::writeHeader(int c) {
    const int fd = files_[c].get();
    if (fd < 0) return false;
    std::uint8_t header[kWavHeaderBytes];
    buildTrackHeader(header, ctx_.state.actualRate.load(), file_frames_[c]);
    // pwrite leaves the file position at the end of the data.
    return ::pwrite(fd, header, kWavHeaderBytes, 0) == static_cast<ssize_t>(kWavHeaderBytes);
}

void TrackRecorder::closeRecording() {
    EngineState& s = ctx_.state;
    // The packing buffer is needed again only by the next recording.
    if (oldrecmode_ == kRecRecording) channel_buffer_.release();
    oldrecmode_ = newrecmode_;
    // Counted again from the next recording's start, so that the block on which
    // a start is noticed already shows its position.
    file_length_ = 0;
    const std::uint32_t rate = s.actualRate.load();
    for (int c = 0; c < kMaxChannels; ++c) {
        const int fd = files_[c].get();
        if (fd < 0) continue;
        std::uint8_t header[kWavHeaderBytes];
        buildTrackHeader(header, rate, file_frames_[c]);
        ::lseek(fd, 0, SEEK_SET);
        // A failed rewrite leaves the header of the last half, which is valid.
        [[maybe_unused]] const ssize_t written = ::write(fd, header, kWavHeaderBytes);
        setTrackFile(c, UniqueFd());
    }
    std::printf("Close Rec File write\n");
}

bool TrackRecorder::writeChannel(int c, const std::uint8_t* data, std::size_t bytes) {
    const int fd = files_[c].get();
    std::size_t done = 0;
    int error = 0;
    while (done < bytes) {
        const ssize_t n = ::write(fd, data + done, bytes - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    file_frames_[c] += static_cast<std::uint32_t>(done / kTrackSampleBytes);
    if (done == bytes) return true;
    // The file keeps what it holds, cut to whole frames, and stops growing; a
    // later write after space came back would leave a gap in the track.
    write_failed_[c] = true;
    if (done % kTrackSampleBytes != 0) {
        // Should the cut fail, the header still counts only the whole frames.
        [[maybe_unused]] const int cut =
            ::ftruncate(fd, static_cast<off_t>(kWavDataAt) +
                                static_cast<off_t>(file_frames_[c]) * kTrackSampleBytes);
    }
    std::printf("recordfile %d write error: %s: %s (%u frames kept)\n", c, trackPath(c).c_str(),
                std::strerror(error), file_frames_[c]);
    return false;
}

void TrackRecorder::writeRun() {
    EngineState& s = ctx_.state;
    const int blocks = run_blocks_;
    run_blocks_ = 0;
    if (blocks == 0) return;
    if (oldrecmode_ == kRecRecording)
        file_length_ += static_cast<std::uint32_t>(blocks) * kBlockFrames;
    // Every block of the run in the layout it was captured with.
    const DeviceGeometry g = run_geometry_;
    const int channels = g.channels;
    int slot = (bn_ - blocks + kRingBlocks) % kRingBlocks;
    bool any = false;
    for (int done = 0; done < blocks;) {
        const int part = std::min(kPartBlocks, blocks - done);
        std::uint8_t* out[kMaxChannels] = {};
        bool some = false;
        for (int c = 0; c < channels; ++c) {
            if (!files_[c] || write_failed_[c]) continue;
            out[c] = channel_buffer_.get() + static_cast<std::size_t>(c) * kTrackPartPitch;
            some = true;
        }
        if (!some) break;
        any = true;
        for (int b = 0; b < part; ++b) {
            std::uint8_t* at[kMaxChannels] = {};
            for (int c = 0; c < channels; ++c)
                if (out[c] != nullptr)
                    at[c] = out[c] + static_cast<std::size_t>(b) * kBlockFrames * kTrackSampleBytes;
            pack24Channels(s.buffer.get() + captureSlotOffset(slot), g.stride, channels,
                           kBlockFrames, at);
            slot = (slot + 1) % kRingBlocks;
        }
        const auto bytes = static_cast<std::size_t>(part) * kBlockFrames * kTrackSampleBytes;
        for (int c = 0; c < channels; ++c)
            if (out[c] != nullptr) writeChannel(c, out[c], bytes);
        done += part;
    }
    // Every header states what its file holds, so a kill or a power cut loses
    // at most the half being written.
    if (any)
        for (int c = 0; c < kMaxChannels; ++c) writeHeader(c);
}

int TrackRecorder::takeBlock() {
    const int slot = bn_;
    const DeviceGeometry g = ctx_.state.slot_geometry[slot].load();
    if (g != run_geometry_) {
        // Captured after the interface came back with another channel count:
        // what came before goes to the files of its own inputs, which end here,
        // and a recording that goes on does so in new files from this block on.
        writeRun();
        run_geometry_ = g;
        if (oldrecmode_ == kRecRecording) {
            closeRecording();
            openRecording(true);
        }
    }
    ++run_blocks_;
    bn_ = (slot + 1) % kRingBlocks;
    return slot;
}

void TrackRecorder::step() {
    EngineState& s = ctx_.state;
    s.recready.wait();
    const int svalue = s.recready.value();
    if (svalue <= kModeCheckBacklog) newrecmode_ = s.recmode.load();
    const int slot = takeBlock();
    if ((slot + 1) % kHalfBlocks == 0) writeRun();
    if (oldrecmode_ == kRecRecording && newrecmode_ != kRecRecording) {
        // A stop: the blocks waiting now were captured before it was noticed
        // and belong to the recording. They are taken, so they are not counted
        // again, and written with the rest of the run at once. The run then
        // spans at most 63 + 2 slots, and the capture engine fills at most the
        // 63 after the last one taken, so it never reaches the run's first.
        for (int k = 0; k < svalue; ++k) {
            s.recready.wait();
            takeBlock();
        }
        writeRun();
    }
    bool split = false;
    if (newrecmode_ == kRecRecording) {
        s.rectime.store(file_length_ +
                        static_cast<std::uint32_t>(run_blocks_ + svalue) * kBlockFrames);
        if (file_length_ > ctx_.settings.split_frames) {
            oldrecmode_ = kRecStopped;
            split = true;
        }
    }
    if (newrecmode_ == kRecStopped) s.rectime.store(0);
    if (oldrecmode_ != newrecmode_) {
        closeRecording();
        openRecording(split);
    }
}

void TrackRecorder::run(const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) step();
}

void RecFileWrite(const Context& ctx) {
    TrackRecorder recorder(ctx);
    if (!recorder.start()) endProcess(1);
    recorder.run();
}

}  // namespace quorvel
