#pragma once

#include <atomic>
#include <memory>

#include "common/context.h"
#include "common/pcm_device.h"

namespace quorvel {

// Adds one loss event to samples_lost, which stops at 100.
void countLossEvent(EngineState& s);

// The capture engine: owns the capture direction of the interface, reads it one
// block at a time into the next slot of the capture ring, and hands every block
// to the monitor stream (streamready) and, while the recorder is at most 61
// blocks behind, to the track recorder (recready). A failed read closes the
// device; after 3 s it is opened again, keeping the ring position, so the
// recorder's slot index stays aligned.
class CaptureEngine {
  public:
    explicit CaptureEngine(const Context& ctx);

    // Once per process, before the first open: the ring for 32 channels and its
    // geometry, then "Audio initialized". False when the ring cannot be
    // allocated (the message is printed; the service cannot run without it).
    bool start();

    // One step: with the device closed, one open (or a failed open and its
    // 3 s wait); with it open, one block read and handed on (and, when the read
    // failed, the close and the wait).
    void step();
    void run(const std::atomic<bool>* stop = nullptr);

    bool deviceOpen() const { return open_; }
    // The slot the next read goes into.
    int nextSlot() const { return bcounter_; }

  private:
    bool openDevice();
    void readBlock();
    void waitBeforeReopen();

    Context ctx_;
    std::unique_ptr<PcmDevice> pcm_;
    int formatbytes_ = 4;
    int bcounter_ = 0;
    bool open_ = false;
};

// Thread entry of the capture engine: allocates the ring, starts AudioStream
// and then RecFileWrite, and runs the device cycle for the rest of the process.
void AudioDeviceRead(const Context& ctx);

}  // namespace quorvel
