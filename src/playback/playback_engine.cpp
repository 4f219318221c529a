#include "playback/playback_engine.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "common/end_process.h"
#include "common/journal.h"
#include "common/thread_name.h"
#include "playback/play_meters.h"

namespace quorvel {

PlaybackEngine::PlaybackEngine(const Context& ctx, PlayProducers producers)
    : ctx_(ctx), producers_(std::move(producers)), pcm_(ctx.seams.make_pcm()) {}

bool PlaybackEngine::start() {
    EngineState& s = ctx_.state;
    // Fresh pages read as zero and take memory only once a producer fills them:
    // a board that only records never holds the play ring. The engine reads a
    // ring block only once it is flagged, that is after a producer wrote it.
    if (!s.playbuffer.allocate(kRingBytes)) {
        say(Priority::kError, "playbuffer allocation error\n");
        return false;
    }
    emptybuffer_.reset(new (std::nothrow) std::uint8_t[kMaxBlockBytes]());
    if (!emptybuffer_) {
        say(Priority::kError, "emptybuffer allocation error\n");
        return false;
    }
    ring_ = s.playbuffer.get();
    s.play_geometry.store(kFullGeometry);
    actualbuffer_ = emptybuffer_.get();
    return true;
}

PlaybackEngine::~PlaybackEngine() {
    if (running_) {
        pcm_->close();
        stopThreads();
    }
}

void PlaybackEngine::exitPause() {
    say(Priority::kWarning, "Play stream exit!\n");
    ctx_.seams.sleep_us(ctx_.settings.reopen_sleep_us);
}

bool PlaybackEngine::open() {
    EngineState& s = ctx_.state;
    // Until the device grants a count, the count in force is 32.
    s.play_geometry.store(kFullGeometry);
    int channels = kMaxChannels;
    unsigned rate = s.actualRate.load();
    if (pcm_->open(ctx_.settings.device, PcmStream::Playback, channels, rate,
                   ctx_.settings.device_buffer_frames, ctx_.settings.device_periods,
                   nullptr) != 0) {
        exitPause();
        return false;
    }
    // The ring and the silence buffer hold 32 channels per frame.
    if (channels < 1 || channels > kMaxChannels) {
        pcm_->close();
        exitPause();
        return false;
    }
    const DeviceGeometry geometry = DeviceGeometry::of(channels);
    s.play_geometry.store(geometry);
    s.actualRate.store(rate);
    block_bytes_ = static_cast<int>(geometry.block_bytes);

    // Nothing waits on them now: the threads of the last cycle have ended.
    s.recplayrequest.reset();
    s.mp3playrequest.reset();
    s.playmeter.reset();
    s.playrun.store(kRunning);
    s.mp3run.store(kRunning);
    meter_stop_.store(false);
    const Context ctx = ctx_;
    multitrack_thread_ = std::thread([ctx, f = producers_.multitrack] {
        nameThisThread("PlayFileRead");
        f(ctx);
    });
    file_thread_ = std::thread([ctx, f = producers_.file] {
        nameThisThread("PlayFileReadMp3");
        f(ctx);
    });
    meter_thread_ = std::thread([ctx, stop = &meter_stop_] {
        nameThisThread("PlayMeterCalc");
        PlayMeterCalc(ctx, stop);
    });
    running_ = true;
    say(Priority::kInfo, "Play initialized\n");

    bc_ = 0;
    ctx_.seams.sleep_us(ctx_.settings.play_start_sleep_us);
    actualbuffer_ = emptybuffer_.get();
    return true;
}

long PlaybackEngine::step() {
    EngineState& s = ctx_.state;
    const std::uint8_t* const silence = emptybuffer_.get();
    const int block = bc_ / block_bytes_;
    s.play_block.store(block);

    // The output lock is taken only here and only from 0; the file player first.
    int lock = s.playlock.load();
    const int playmode = s.playmode.load();
    if (lock == kLockFree) {
        if (playmode > kPlayIdle) {
            lock = kLockFilePlayer;
            s.playlock.store(lock);
        } else if (s.recmode.load() == kRecPlaying) {
            lock = kLockMultitrack;
            s.playlock.store(lock);
        } else {
            actualbuffer_ = silence;
        }
    }
    // The file player is cueing or browsing: nothing of it may sound.
    if (lock == kLockFilePlayer && playmode > kPlayPlayingCued) actualbuffer_ = silence;
    // Only a block flagged ready sounds (not one being moved to new outputs).
    if (s.playbufferOK[block].load() != 1) actualbuffer_ = silence;

    const long written = pcm_->write(actualbuffer_, kBlockFrames);
    if (written != kBlockFrames) {
        say(Priority::kWarning, "Play buffer underrun!!! %d\n", static_cast<int>(written));
        pcm_->prepare();
    }
    s.pbuffer_n.store(actualbuffer_);
    s.playbufferOK[block].store(0);
    // Silence raises no meter (they hold positive peaks only): the meter
    // thread is woken only for what a producer wrote.
    if (actualbuffer_ != silence) s.playmeter.post();

    const int svalue = s.recplayrequest.value();
    const int svalue2 = s.mp3playrequest.value();
    // A producer resting while idle takes its requests once woken, long
    // before the ring would stall for it.
    const int gathered = ctx_.settings.idle_wake_requests;
    if (svalue >= gathered || svalue2 >= gathered) wakeIdleThreads(s);
    if (svalue <= kRingStallLimit && svalue2 <= kRingStallLimit &&
        s.cuemode.load() <= kCuePending) {
        s.recplayrequest.post();
        s.mp3playrequest.post();
        bc_ += block_bytes_;
        if (bc_ >= kRingBlocks * block_bytes_) bc_ = 0;
        actualbuffer_ = ring_ + bc_;
    } else {
        // Ring stall: the position holds, nobody gets a request, and the next
        // write is silence. The block here is left as it is: its flag was
        // cleared above, so it is never played, and a producer late with its
        // first block may still be writing it (clearing its bytes here would
        // tear that block).
        actualbuffer_ = silence;
        say(Priority::kWarning, "Ring Buffer underrun!!!% d %d\n", svalue, svalue2);
    }
    return written;
}

void PlaybackEngine::stopThreads() {
    EngineState& s = ctx_.state;
    s.playrun.store(kRunStopping);
    s.mp3run.store(kRunStopping);
    s.recplayrequest.post();
    s.mp3playrequest.post();
    wakeIdleThreads(s);
    while (s.playrun.load() != kRunEnded) ctx_.seams.sleep_us(ctx_.settings.teardown_poll_us);
    while (s.mp3run.load() != kRunEnded) ctx_.seams.sleep_us(ctx_.settings.teardown_poll_us);
    // Each producer's last act is its flag; the joins only collect the threads.
    multitrack_thread_.join();
    file_thread_.join();
    meter_stop_.store(true);
    s.playmeter.post();
    meter_thread_.join();
    running_ = false;
}

void PlaybackEngine::teardown() {
    pcm_->close();
    if (running_) stopThreads();
    exitPause();
}

void PlaybackEngine::run(const std::atomic<bool>* stop) {
    auto stopped = [stop] { return stop != nullptr && stop->load(); };
    while (!stopped()) {
        if (!open()) continue;
        while (!stopped() && step() >= 0) {
        }
        if (stopped()) break;
        teardown();
    }
}

void AudioDeviceWrite(const Context& ctx, PlayProducers producers, const std::atomic<bool>* stop) {
    PlaybackEngine engine(ctx, std::move(producers));
    // The service cannot play without its buffers.
    if (!engine.start()) endProcess(1);
    engine.run(stop);
}

}  // namespace quorvel
