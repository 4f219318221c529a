#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/pcm_device.h"

namespace quorvel {

// Adds one loss event to samples_lost, which stops at 100.
void countLossEvent(EngineState& s);

// The capture engine: owns the capture direction of the interface and reads it
// one block at a time into the next slot of the capture ring, for the monitor
// stream (streamready). While a take runs it packs every block into the armed
// inputs' 24-bit track data right after the read, while the block is in this
// core's cache, and hands it to the track recorder through the take queue. A
// take begins with the block in which recmode became "record" and ends with the
// last block read before it stopped being so; every frame of it reaches the
// files, or, where frames were lost (no room in the queue, the device away),
// silence of their length. A failed read closes the device; after 3 s it is
// opened again, keeping the ring position.
class CaptureEngine {
  public:
    explicit CaptureEngine(const Context& ctx);

    // Once per process, before the first open: the ring for 32 channels and its
    // geometry and the take queue, then "Audio initialized". False when either
    // cannot be allocated (the message is printed; the service cannot run
    // without them).
    bool start();

    // One step: with the device closed, one open (or a failed open and its
    // 3 s wait); with it open, one block read and handed on (and, when the read
    // failed, the close and the wait).
    void step();
    void run(const std::atomic<bool>* stop = nullptr);
    // Ends a running take at once, as a stop noticed with the next block would:
    // for the service's own end, once the device is no longer read.
    void endTake();

    bool deviceOpen() const { return open_; }
    bool taking() const { return take_; }
    // The slot the next read goes into.
    int nextSlot() const { return bcounter_; }

  private:
    bool openDevice();
    void readBlock();
    void waitBeforeReopen();
    // The take's side of one block read with g's layout, of which delivered
    // frames came from the device (the rest is silence).
    void takeBlock(const std::uint8_t* block, DeviceGeometry g, long delivered);
    void startTake(DeviceGeometry g);
    void queueBlock(const std::uint8_t* block, DeviceGeometry g, long delivered);
    // Frames lost to the take since the last block (the device away, an
    // overrun): silence of that length goes before the next block.
    void addGap(std::uint64_t frames);
    void flushGap();
    void wakeRecorder();

    Context ctx_;
    std::unique_ptr<PcmDevice> pcm_;
    int formatbytes_ = 4;
    int bcounter_ = 0;
    bool open_ = false;

    // The running take.
    bool take_ = false;
    std::uint32_t take_armed_ = 0;   // inputs armed at its start
    std::uint64_t take_frames_ = 0;  // frames of it so far, silence included
    std::uint64_t gap_frames_ = 0;   // lost and not yet handed over
    bool gap_dropped_ = false;       // the gap is blocks the queue had no room for
    int since_wake_ = 0;             // blocks handed over since the recorder was woken
    // When the last block was read, for the frames a fault made the device
    // drop; since_fault_: a read failed or the device was away since.
    std::uint64_t last_read_ms_ = 0;
    bool read_before_ = false;
    bool since_fault_ = false;
};

}  // namespace quorvel
