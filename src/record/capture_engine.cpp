#include "record/capture_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "protocol/journal.h"
#include "record/monitor_stream.h"
#include "record/sample_kernels.h"

namespace quorvel {

namespace {

// samples_lost counts loss events up to this many.
constexpr int kLossEventLimit = 100;

// The inputs below channels.
std::uint32_t channelsMask(int channels) {
    return channels >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << channels) - 1);
}

// A count of frames in a 32-bit field, held at its largest value beyond it.
std::uint32_t saturated32(std::uint64_t frames) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(frames, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void countLossEvent(EngineState& s) {
    // A compare-exchange, so that a reset by the control thread between the
    // read and the write is not undone.
    int lost = s.samples_lost.load();
    while (lost < kLossEventLimit && !s.samples_lost.compare_exchange_weak(lost, lost + 1)) {
    }
}

CaptureEngine::CaptureEngine(const Context& ctx) : ctx_(ctx), pcm_(ctx.seams.make_pcm()) {}

bool CaptureEngine::start() {
    EngineState& s = ctx_.state;
    formatbytes_ = pcmSampleBytes();
    s.rec_geometry.store(DeviceGeometry::of(kMaxChannels, formatbytes_));
    // Allocated for 32 channels once and never freed; fresh pages read as zero,
    // so a short first read never publishes memory from elsewhere in the
    // process. Touched now: the ring is full within seconds anyway, and the
    // device's first pass through it then takes no page faults.
    const std::size_t bytes =
        static_cast<std::size_t>(formatbytes_) * kMaxBlockSamples * kRingBlocks;
    if (s.buffer.allocate(bytes)) s.buffer.touch();
    if (!s.buffer) {
        say(Priority::kError, "buffer allocation error\n");
        return false;
    }
    // The packed takes: mapped now, memory taken only as the blocks come.
    if (!s.recqueue.allocate(ctx_.settings.record_queue_blocks, ctx_.settings.record_hot_blocks)) {
        say(Priority::kError, "channel_buffer allocation error\n");
        return false;
    }
    s.buffer_n.store(0);
    say(Priority::kInfo, "Audio initialized\n");
    return true;
}

bool CaptureEngine::openDevice() {
    EngineState& s = ctx_.state;
    const Settings& cfg = ctx_.settings;
    // Until the device grants a count, the count in force is 32.
    s.rec_geometry.store(DeviceGeometry::of(kMaxChannels, formatbytes_));
    int channels = kMaxChannels;
    unsigned rate = s.actualRate.load();
    unsigned periods = 0;
    if (pcm_->open(cfg.device, PcmStream::Capture, channels, rate, cfg.device_buffer_frames,
                   cfg.device_periods, &periods) < 0)
        return false;
    // The ring and every per-channel table hold 32 channels: a device that
    // insists on more is not used, and is tried again like an absent one.
    if (channels < 1 || channels > kMaxChannels) {
        say(Priority::kWarning, "Rec device grants %d channels: at most %d can be recorded\n",
            channels, kMaxChannels);
        pcm_->close();
        return false;
    }
    s.rec_geometry.store(DeviceGeometry::of(channels, formatbytes_));
    s.actualRate.store(rate);

    say(Priority::kDebug, "Rec buffer size: %d\n", kBlockFrames);
    say(Priority::kDebug, "Rec buffer periodes: %d\n", static_cast<int>(periods));
    say(Priority::kDebug, "EPIPE %d\n", EPIPE);
    say(Priority::kDebug, "ESTRPIPE %d\n", ESTRPIPE);
    say(Priority::kDebug, "EBADFD %d\n", EBADFD);
    say(Priority::kDebug, "ENOTTY %d\n", ENOTTY);
    say(Priority::kDebug, "ENODEV %d\n", ENODEV);
    say(Priority::kDebug, "Start Record loop!!!\n");
    return true;
}

void CaptureEngine::readBlock() {
    EngineState& s = ctx_.state;
    // The layout of this open, which a failed read's silent block has too.
    const DeviceGeometry g = s.rec_geometry.load();
    const int offset = captureSlotOffset(bcounter_);
    std::uint8_t* const block = s.buffer.get() + offset;
    const long err = pcm_->read(block, kBlockFrames);
    const std::uint64_t now = ctx_.seams.monotonic_ms();
    long delivered = kBlockFrames;
    bool gone = false;
    if (err != kBlockFrames) {
        say(Priority::kWarning, "Samples Lost!!! %d \n", static_cast<int>(err));
        countLossEvent(s);
        if (err < 0) {
            // An overrun or a suspend is mended in place, by the device's
            // state; a device that is gone, or one that fails again and again,
            // is closed and opened anew after the pause.
            gone = !pcm_->recover(static_cast<int>(err)) ||
                   ++recoveries_ > ctx_.settings.device_recoveries;
        } else {
            pcm_->prepare();
        }
        since_fault_ = true;
        // The frames the read did not deliver become silence: the slot still
        // holds a block from 128 blocks ago, which must not reach the tracks a
        // second time.
        delivered = err > 0 ? std::min<long>(err, kBlockFrames) : 0;
        std::memset(block + static_cast<std::size_t>(delivered) * g.stride, 0,
                    static_cast<std::size_t>(kBlockFrames - delivered) * g.stride);
    } else {
        recoveries_ = 0;
    }

    // The record meters, while the block just read is in this core's cache
    // (the monitor stream, on another core, would fetch it from memory).
    raiseRecordMeters(s, block, g);
    // Published whatever the read returned, as a whole block.
    s.slot_geometry[bcounter_].store(g);
    s.buffer_n.store(offset);
    s.streamready.post();
    bcounter_ = (bcounter_ + 1) % kRingBlocks;

    if (err >= 0) {
        // After a fault the take gets silence for the time the device dropped:
        // the time since the last block read beyond this block's own, in whole
        // blocks. A failed read itself adds nothing but that time.
        std::uint64_t dropped = 0;
        if (since_fault_ && read_before_) {
            const std::uint64_t rate = s.actualRate.load();
            const std::uint64_t per_block = 1000 * std::uint64_t{kBlockFrames};  // ms x frames/s
            const std::uint64_t blocks = ((now - last_read_ms_) * rate + per_block / 2) / per_block;
            if (blocks > 1) dropped = (blocks - 1) * kBlockFrames;
        }
        since_fault_ = err != kBlockFrames;
        last_read_ms_ = now;
        read_before_ = true;
        if (dropped > 0 && take_ && s.recmode.load() == kRecRecording) addGap(dropped);
        takeBlock(block, g, delivered);
    }

    if (gone) {
        pcm_->close();
        open_ = false;
        recoveries_ = 0;
        waitBeforeReopen();
    }
}

void CaptureEngine::takeBlock(const std::uint8_t* block, DeviceGeometry g, long delivered) {
    EngineState& s = ctx_.state;
    const int mode = s.recmode.load();
    if (take_ && mode != kRecRecording) endTake();
    if (!take_ && mode == kRecRecording) startTake(g);
    if (!take_) {
        // While stopped the position reads 0; a multitrack playback sets its own.
        if (mode == kRecStopped) s.rectime.store(0);
        return;
    }
    if ((take_armed_ & channelsMask(g.channels)) == 0) {
        // The interface came back without any of the take's inputs: a take
        // that keeps nothing ends, and the mode shows it.
        endTake();
        int expected = kRecRecording;
        if (s.recmode.compare_exchange_strong(expected, kRecStopped)) wakeIdleThreads(s);
        s.rectime.store(0);
        return;
    }
    queueBlock(block, g, delivered);
}

void CaptureEngine::startTake(DeviceGeometry g) {
    EngineState& s = ctx_.state;
    const std::uint32_t armed = armedMask(s);
    if ((armed & channelsMask(g.channels)) == 0) {
        // Nothing armed that the interface has: a take would keep nothing, so
        // none starts and the mode shows it.
        int expected = kRecRecording;
        if (s.recmode.compare_exchange_strong(expected, kRecStopped)) wakeIdleThreads(s);
        return;
    }
    take_ = true;
    take_armed_ = armed;
    take_frames_ = 0;
    gap_frames_ = 0;
    gap_dropped_ = false;
    s.rec_takes.fetch_add(1);
    s.reclock.store(kRecLocked);
    TakeEntry e;
    e.kind = TakeEntry::kStart;
    e.channels = static_cast<std::uint8_t>(g.channels);
    e.armed = armed & channelsMask(g.channels);
    e.start = ctx_.seams.local_time();
    s.recqueue.push(e);
    wakeRecorder();
}

void CaptureEngine::queueBlock(const std::uint8_t* block, DeviceGeometry g, long delivered) {
    EngineState& s = ctx_.state;
    take_frames_ += kBlockFrames;
    s.rectime.store(saturated32(take_frames_));
    const int slot = s.recqueue.acquire();
    if (slot < 0) {
        // Every slot holds a block the disk has not taken yet: this one is
        // lost to the take, which gets silence in its place.
        if (!gap_dropped_) say(Priority::kWarning, "Sample buffer Lost!!! %d \n", kBlockFrames);
        countLossEvent(s);
        gap_frames_ += kBlockFrames;
        gap_dropped_ = true;
        return;
    }
    flushGap();
    const std::uint32_t armed = take_armed_ & channelsMask(g.channels);
    std::uint8_t* dst[kMaxChannels] = {};
    std::uint8_t* out = s.recqueue.slot(slot);
    for (int c = 0; c < g.channels; ++c) {
        if (((armed >> c) & 1u) == 0) continue;
        dst[c] = out;
        out += kPackedChannelBytes;
    }
    pack24Channels(block, g.stride, g.channels, kBlockFrames, dst);
    TakeEntry e;
    e.kind = TakeEntry::kBlock;
    e.channels = static_cast<std::uint8_t>(g.channels);
    e.slot = static_cast<std::int16_t>(slot);
    e.armed = armed;
    e.frames = static_cast<std::uint32_t>(kBlockFrames - delivered);
    s.recqueue.push(e);
    if (++since_wake_ >= ctx_.settings.record_piece_blocks || e.frames != 0) wakeRecorder();
}

void CaptureEngine::addGap(std::uint64_t frames) {
    EngineState& s = ctx_.state;
    take_frames_ += frames;
    gap_frames_ += frames;
    s.rectime.store(saturated32(take_frames_));
}

void CaptureEngine::flushGap() {
    if (gap_frames_ == 0) return;
    TakeEntry e;
    e.kind = TakeEntry::kGap;
    e.frames = saturated32(gap_frames_);
    ctx_.state.recqueue.push(e);
    gap_frames_ = 0;
    gap_dropped_ = false;
    wakeRecorder();
}

void CaptureEngine::endTake() {
    if (!take_) return;
    // Frames lost at the very end still belong to the take.
    flushGap();
    TakeEntry e;
    e.kind = TakeEntry::kEnd;
    ctx_.state.recqueue.push(e);
    take_ = false;
    wakeRecorder();
    // Between takes the pool holds no memory: the slots free now give their
    // pages back (the recorder does so for those it still writes).
    ctx_.state.recqueue.releaseFree();
}

void CaptureEngine::wakeRecorder() {
    ctx_.state.recready.post();
    since_wake_ = 0;
}

void CaptureEngine::waitBeforeReopen() {
    say(Priority::kWarning, "Audio-Stream-Exit \n");
    ctx_.seams.sleep_us(ctx_.settings.reopen_sleep_us);
}

void CaptureEngine::step() {
    if (open_) {
        readBlock();
    } else {
        open_ = openDevice();
        if (!open_) {
            since_fault_ = true;
            waitBeforeReopen();
        }
    }
}

void CaptureEngine::run(const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) step();
    if (open_) pcm_->close();
    open_ = false;
}

}  // namespace quorvel
