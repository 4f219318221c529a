#include "record/capture_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "common/end_process.h"
#include "common/thread_name.h"
#include "record/monitor_stream.h"
#include "record/track_recorder.h"

namespace quorvel {

namespace {

// The recorder may hold at most this many blocks waiting; a block read while
// more are waiting is not handed to it.
constexpr int kRecReadyLimit = 61;

// samples_lost counts loss events up to this many.
constexpr int kLossEventLimit = 100;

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
        std::printf("buffer allocation error\n");
        return false;
    }
    s.buffer_n.store(0);
    std::printf("Audio initialized\n");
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
        pcm_->close();
        return false;
    }
    s.rec_geometry.store(DeviceGeometry::of(channels, formatbytes_));
    s.actualRate.store(rate);

    std::printf("Rec buffer size: %d\n", kBlockFrames);
    std::printf("Rec buffer periodes: %d\n", static_cast<int>(periods));
    std::printf("EPIPE %d\n", EPIPE);
    std::printf("ESTRPIPE %d\n", ESTRPIPE);
    std::printf("EBADFD %d\n", EBADFD);
    std::printf("ENOTTY %d\n", ENOTTY);
    std::printf("ENODEV %d\n", ENODEV);
    std::printf("Start Record loop!!!\n");
    return true;
}

void CaptureEngine::readBlock() {
    EngineState& s = ctx_.state;
    // The layout of this open, which a failed read's silent block has too.
    const DeviceGeometry g = s.rec_geometry.load();
    const int offset = captureSlotOffset(bcounter_);
    const long err = pcm_->read(s.buffer.get() + offset, kBlockFrames);
    if (err != kBlockFrames) {
        std::printf("Samples Lost!!! %d \n", static_cast<int>(err));
        pcm_->prepare();
        countLossEvent(s);
        // The frames the read did not deliver become silence: the slot still
        // holds a block from 128 blocks ago, which must not reach the tracks a
        // second time.
        const long delivered = err > 0 ? std::min<long>(err, kBlockFrames) : 0;
        std::memset(s.buffer.get() + offset + static_cast<std::size_t>(delivered) * g.stride, 0,
                    static_cast<std::size_t>(kBlockFrames - delivered) * g.stride);
    }
    // The record meters, while the block just read is in this core's cache
    // (the monitor stream, on another core, would fetch it from memory).
    raiseRecordMeters(s, s.buffer.get() + offset, g);
    // Published whatever the read returned, as a whole block.
    s.slot_geometry[bcounter_].store(g);
    s.buffer_n.store(offset);
    s.streamready.post();
    if (s.recready.value() <= kRecReadyLimit) {
        s.recready.post();
        bcounter_ = (bcounter_ + 1) % kRingBlocks;
    } else {
        // Dropped for the recorder; the next read reuses the slot.
        std::printf("Sample buffer Lost!!! %d \n", static_cast<int>(err));
        countLossEvent(s);
    }
    if (err < 0) {
        pcm_->close();
        open_ = false;
        waitBeforeReopen();
    }
}

void CaptureEngine::waitBeforeReopen() {
    std::printf("Audio-Stream-Exit \n");
    ctx_.seams.sleep_us(ctx_.settings.reopen_sleep_us);
}

void CaptureEngine::step() {
    if (open_) {
        readBlock();
    } else {
        open_ = openDevice();
        if (!open_) waitBeforeReopen();
    }
}

void CaptureEngine::run(const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) step();
}

void AudioDeviceRead(const Context& ctx) {
    CaptureEngine engine(ctx);
    if (!engine.start()) endProcess(1);
    std::thread([ctx] {
        nameThisThread("AudioStream");
        AudioStream(ctx);
    }).detach();
    std::thread([ctx] {
        nameThisThread("RecFileWrite");
        RecFileWrite(ctx);
    }).detach();
    engine.run();
}

}  // namespace quorvel
