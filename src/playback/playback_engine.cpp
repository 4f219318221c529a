#include "playback/playback_engine.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "common/end_process.h"
#include "common/thread_name.h"
#include "playback/play_meters.h"
#include "protocol/journal.h"

namespace quorvel {

namespace {

// Blocks moved on without a device per re-open pause, once the playbacks are
// stopped: the producers need one each to see it.
constexpr int kBlocksWithoutDevice = 8;

}  // namespace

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
    away_since_ms_ = ctx_.seams.monotonic_ms();
    return true;
}

PlaybackEngine::~PlaybackEngine() {
    shutDown();
}

void PlaybackEngine::shutDown() {
    if (open_) pcm_->close();
    open_ = false;
    if (running_) stopThreads();
}

void PlaybackEngine::exitPause() {
    say(Priority::kWarning, "Play stream exit!\n");
    ctx_.seams.sleep_us(ctx_.settings.reopen_sleep_us);
}

bool PlaybackEngine::open() {
    EngineState& s = ctx_.state;
    // Until the first grant the count in force is 32; afterwards the layout of
    // the last grant stays in force while the device is gone, since the ring's
    // blocks and the producers keep it.
    int channels = kMaxChannels;
    unsigned rate = s.actualRate.load();
    if (pcm_->open(ctx_.settings.device, PcmStream::Playback, channels, rate,
                   ctx_.settings.device_buffer_frames, ctx_.settings.device_periods,
                   nullptr) != 0) {
        whileGone();
        exitPause();
        return false;
    }
    // The ring and the silence buffer hold 32 channels per frame.
    if (channels < 1 || channels > kMaxChannels) {
        say(Priority::kWarning, "Play device grants %d channels: at most %d can be played\n",
            channels, kMaxChannels);
        pcm_->close();
        whileGone();
        exitPause();
        return false;
    }
    const DeviceGeometry geometry = DeviceGeometry::of(channels);
    const bool regrant = running_ && (channels != granted_channels_ || rate != granted_rate_);
    s.play_geometry.store(geometry);
    s.actualRate.store(rate);
    block_bytes_ = static_cast<int>(geometry.block_bytes);
    granted_channels_ = channels;
    granted_rate_ = rate;
    open_ = true;
    gone_ = false;
    failures_ = 0;

    if (!running_) {
        startThreads();
        say(Priority::kInfo, "Play initialized\n");
        block_ = 0;
        done_ = 0;
        ctx_.seams.sleep_us(ctx_.settings.play_start_sleep_us);
        actualbuffer_ = emptybuffer_.get();
        return true;
    }
    say(Priority::kInfo, "Play initialized\n");
    if (regrant) {
        // The blocks in the ring are laid out for the last grant, and a file
        // plays converted to its rate: neither playback can go on.
        if (stopPlaybacks())
            say(Priority::kWarning,
                "Play stopped: the device came back with %d channels at %u Hz\n", channels, rate);
        silent_until_free_ = s.playlock.load() != kLockFree;
        done_ = 0;
        actualbuffer_ = emptybuffer_.get();
    }
    return true;
}

void PlaybackEngine::startThreads() {
    EngineState& s = ctx_.state;
    // Nothing waits on them now: no producer has started yet.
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
}

void PlaybackEngine::chooseBuffer() {
    EngineState& s = ctx_.state;
    const std::uint8_t* const silence = emptybuffer_.get();
    if (silent_until_free_ && s.playlock.load() == kLockFree) {
        // What is left in the ring has the old layout.
        for (auto& flag : s.playbufferOK) flag.store(0);
        silent_until_free_ = false;
    }
    // Published before the flag is looked at: a producer moving blocks to new
    // outputs leaves this one alone.
    s.play_block.store(block_);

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
    if (s.playbufferOK[block_].load() != 1 || silent_until_free_) actualbuffer_ = silence;
}

long PlaybackEngine::step() {
    // A block is chosen once; after a short or failed write its rest follows.
    if (done_ == 0) chooseBuffer();
    const long left = kBlockFrames - done_;
    const std::size_t stride = static_cast<std::size_t>(block_bytes_) / kBlockFrames;
    const long written = pcm_->write(actualbuffer_ + done_ * stride, left);
    if (written == left) {
        done_ = 0;
        failures_ = 0;
        away_ = false;
        finishBlock();
        return written;
    }
    say(Priority::kWarning, "Play buffer underrun!!! %d\n", static_cast<int>(written));
    if (written > 0 && written < left) {
        done_ += static_cast<int>(written);
        failures_ = 0;
        away_ = false;
        return written;
    }
    // Nothing taken: an xrun or a suspend is recovered in place, and the same
    // frames go to the device at the next step.
    if (++failures_ > ctx_.settings.device_recoveries || !pcm_->recover(static_cast<int>(written)))
        deviceLost();
    return written;
}

void PlaybackEngine::finishBlock() {
    EngineState& s = ctx_.state;
    const std::uint8_t* const silence = emptybuffer_.get();
    s.pbuffer_n.store(actualbuffer_);
    s.playbufferOK[block_].store(0);
    // Silence raises no meter (they hold positive peaks only): the meter
    // thread is woken only for what a producer wrote.
    if (actualbuffer_ != silence) s.playmeter.post();

    // The requests each producer has yet to take: the multitrack player's
    // and the file player's.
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
        block_ = (block_ + 1) % kRingBlocks;
        actualbuffer_ = ringBlock(block_);
    } else {
        // Ring stall: the position holds, nobody gets a request, and the next
        // write is silence. The block here is left as it is: its flag was
        // cleared above, so it is never played, and a producer late with its
        // first block may still be writing it (clearing its bytes here would
        // tear that block).
        actualbuffer_ = silence;
        say(Priority::kWarning, "Ring Buffer underrun!!!% d %d\n", svalue, svalue2);
    }
}

void PlaybackEngine::deviceLost() {
    gone_ = true;
    if (!away_) {
        away_ = true;
        away_since_ms_ = ctx_.seams.monotonic_ms();
    }
}

void PlaybackEngine::closeDevice() {
    pcm_->close();
    open_ = false;
    gone_ = false;
    failures_ = 0;
    whileGone();
    exitPause();
}

void PlaybackEngine::whileGone() {
    if (!away_) return;
    const Settings& cfg = ctx_.settings;
    if (ctx_.seams.monotonic_ms() - away_since_ms_ < cfg.device_away_limit_ms) return;
    if (stopPlaybacks())
        say(Priority::kWarning, "Play stopped: the device has been gone for more than %u s\n",
            cfg.device_away_limit_ms / 1000);
    if (running_) advanceWithoutDevice();
}

bool PlaybackEngine::stopPlaybacks() {
    EngineState& s = ctx_.state;
    // A recording goes on; only a playback of one is stopped.
    int playing = kRecPlaying;
    bool stopped = s.recmode.compare_exchange_strong(playing, kRecStopped);
    // A file playing, cued, being cued or about to make way for the next one;
    // browsing requests are left to the file player.
    int playmode = s.playmode.load();
    while (playmode >= kPlayPlaying && playmode <= kPlayAdvance) {
        if (s.playmode.compare_exchange_weak(playmode, kPlayIdle)) {
            s.cuemode.store(kCueOff);
            stopped = true;
            break;
        }
    }
    wakeIdleThreads(s);
    return stopped;
}

void PlaybackEngine::advanceWithoutDevice() {
    EngineState& s = ctx_.state;
    for (int k = 0; k < kBlocksWithoutDevice && s.playlock.load() != kLockFree; ++k) {
        s.playbufferOK[block_].store(0);
        if (s.recplayrequest.value() <= kRingStallLimit &&
            s.mp3playrequest.value() <= kRingStallLimit) {
            s.recplayrequest.post();
            s.mp3playrequest.post();
            block_ = (block_ + 1) % kRingBlocks;
        }
        done_ = 0;
        actualbuffer_ = emptybuffer_.get();
        ctx_.seams.sleep_us(ctx_.settings.teardown_poll_us);
    }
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

void PlaybackEngine::run(const std::atomic<bool>* stop) {
    auto stopped = [stop] { return stop != nullptr && stop->load(); };
    while (!stopped()) {
        if (!open_) {
            open();
            continue;
        }
        step();
        if (gone_) closeDevice();
    }
    shutDown();
}

void AudioDeviceWrite(const Context& ctx, PlayProducers producers, const std::atomic<bool>* stop) {
    PlaybackEngine engine(ctx, std::move(producers));
    // The service cannot play without its buffers.
    if (!engine.start()) endProcess(1);
    engine.run(stop);
}

}  // namespace quorvel
