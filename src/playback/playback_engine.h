#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/context.h"

namespace quorvel {

// The two producers of the play ring that the engine starts at its first device
// open, with playrun and mp3run at 1, and keeps until it ends: start-up hands
// over the service's own (playProducers() in control/startup.h), tests put
// stand-ins here.
struct PlayProducers {
    std::function<void(const Context&)> multitrack;  // PlayFileRead
    std::function<void(const Context&)> file;        // PlayFileReadMp3
};

// The playback engine: owns the output side of the interface and the play ring.
// It writes one block at a time from the ring (or silence), decides which
// producer may sound (playlock), paces both producers with one request per
// block and stalls the ring when one falls 127 blocks behind or a cue search
// runs.
//
// A write that fails with an xrun or a suspend is recovered in place and the
// block is written again, from the first frame the device did not take: an
// underrun costs the gap the device played, never a frame of the playback.
// Only a device that is gone (unplugged, failing, or failing again after every
// recovery) is closed and opened again every 3 s; producers, ring and position
// wait meanwhile, so the playback goes on where it was once the device is back.
// Gone for longer than Settings::device_away_limit_ms, or back with another
// channel count or rate, the device ends the playbacks instead: recmode and
// playmode are set to stopped, and the players end them as a stop command would.
class PlaybackEngine {
  public:
    PlaybackEngine(const Context& ctx, PlayProducers producers);
    // Closes the device and ends the engine's threads.
    ~PlaybackEngine();
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    // Once, before the first open: the play ring and the silence buffer. False
    // when either cannot be allocated (the message is printed; the service
    // cannot play without them).
    bool start();

    // Opens and configures the device, then "Play initialized". The first open
    // starts the producers and the play meters and positions the ring at block
    // 0 with silence to come; every later one keeps them, the ring and the
    // position. After a failed open (or an unusable channel grant): "Play
    // stream exit!", the re-open pause, false.
    bool open();
    // One write of the block loop: the current block, or what the device has
    // not taken of it yet. Returns the result of the device write.
    long step();
    // A write found the device gone: closeDevice() is next.
    bool deviceGone() const { return gone_; }
    bool deviceOpen() const { return open_; }
    // Closes the gone device, then "Play stream exit!" and the re-open pause.
    void closeDevice();
    // Device cycles until stop is set (forever without one), then shutDown().
    void run(const std::atomic<bool>* stop = nullptr);
    // Closes the device and ends the producers and the meter thread.
    void shutDown();

    int block() const { return block_; }
    const std::uint8_t* silence() const { return emptybuffer_.get(); }

  private:
    void startThreads();
    void stopThreads();
    void exitPause();
    // Steps 1 to 3 of a block: who may sound, and whether this block does.
    void chooseBuffer();
    // The steps after a block is written whole: flag, meter, requests, advance.
    void finishBlock();
    std::uint8_t* ringBlock(int b) const {
        return ring_ + static_cast<std::size_t>(b) * block_bytes_;
    }
    void deviceLost();
    // Before every re-open pause while the device is gone: once it has been gone
    // longer than the limit, the playbacks are stopped.
    void whileGone();
    // Ends a multitrack playback and a file playback (a recording goes on);
    // true when one was asked for.
    bool stopPlaybacks();
    // While the device is gone: moves the position on without writing, a few
    // blocks, so that a producer holding the output sees its playback stopped,
    // lets the output go and closes its files.
    void advanceWithoutDevice();

    Context ctx_;
    PlayProducers producers_;
    std::unique_ptr<PcmDevice> pcm_;
    std::unique_ptr<std::uint8_t[]> emptybuffer_;
    std::uint8_t* ring_ = nullptr;

    int block_bytes_ = kMaxBlockBytes;
    int block_ = 0;  // the current ring block
    int done_ = 0;   // frames of it the device has taken
    const std::uint8_t* actualbuffer_ = nullptr;

    bool open_ = false;
    bool gone_ = false;
    int failures_ = 0;  // failed writes in a row
    // No write has reached a device since this moment (the engine's start, or
    // the device found gone).
    bool away_ = true;
    std::uint64_t away_since_ms_ = 0;
    // The grant of the last open, which the ring's blocks are laid out for.
    int granted_channels_ = 0;
    unsigned granted_rate_ = 0;
    // The playbacks were stopped for a new grant: silence until the producer
    // holding the output has let it go, since its blocks have the old layout.
    bool silent_until_free_ = false;

    bool running_ = false;  // producers and meter thread started
    std::atomic<bool> meter_stop_{false};
    std::thread multitrack_thread_, file_thread_, meter_thread_;
};

// Thread entry of the playback engine, started once by the service; returns
// only once stop is set, with the device closed and its threads ended.
void AudioDeviceWrite(const Context& ctx, PlayProducers producers,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel
