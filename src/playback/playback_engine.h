#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/context.h"

namespace quorvel {

// The two producers of the play ring that the engine starts at every device
// open, with playrun and mp3run at 1: start-up hands over the service's own
// (playProducers() in control/startup.h), tests put stand-ins here.
struct PlayProducers {
    std::function<void(const Context&)> multitrack;  // PlayFileRead
    std::function<void(const Context&)> file;        // PlayFileReadMp3
};

// The playback engine: owns the output side of the interface and the play ring.
// It writes one block at a time from the ring (or silence), decides which
// producer may sound (playlock), paces both producers with one request per
// block and stalls the ring when one falls 127 blocks behind or a cue search
// runs. When a write fails it stops its threads, closes the device, waits 3 s
// and opens it again at block 0 with fresh producers.
class PlaybackEngine {
  public:
    PlaybackEngine(const Context& ctx, PlayProducers producers);
    // Ends the threads of a running device cycle (the service never gets here).
    ~PlaybackEngine();
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    // Once, before the first open: the play ring and the silence buffer. False
    // when either cannot be allocated (the message is printed; the service
    // cannot play without them).
    bool start();

    // Opens and configures the device, starts the producers and the play meters
    // and positions the ring at block 0 with silence to come. After a failed
    // open (or an unusable channel grant): "Play stream exit!", the re-open
    // pause, false.
    bool open();
    // One block of the block loop; returns the result of the device write.
    long step();
    // After a failed write: closes the device, ends the producers and the
    // meter thread, then "Play stream exit!" and the re-open pause.
    void teardown();
    // Device cycles forever, or until stop is set.
    void run(const std::atomic<bool>* stop = nullptr);

    int block() const { return bc_ / block_bytes_; }
    const std::uint8_t* silence() const { return emptybuffer_.get(); }

  private:
    void stopThreads();
    void exitPause();

    Context ctx_;
    PlayProducers producers_;
    std::unique_ptr<PcmDevice> pcm_;
    std::unique_ptr<std::uint8_t[]> emptybuffer_;
    std::uint8_t* ring_ = nullptr;

    int block_bytes_ = kMaxBlockBytes;
    int bc_ = 0;  // byte offset of the current ring block
    const std::uint8_t* actualbuffer_ = nullptr;

    bool running_ = false;  // producers and meter thread started
    std::atomic<bool> meter_stop_{false};
    std::thread multitrack_thread_, file_thread_, meter_thread_;
};

// Thread entry of the playback engine, started once by the service; never
// returns unless stop is set.
void AudioDeviceWrite(const Context& ctx, PlayProducers producers,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel
