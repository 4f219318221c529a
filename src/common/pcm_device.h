#pragma once

#include <memory>
#include <string>

namespace quorvel {

enum class PcmStream { Capture, Playback };

// One direction of the audio interface: S32_LE, interleaved, blocking.
class PcmDevice {
  public:
    virtual ~PcmDevice() = default;

    // Opens the device and installs the hardware parameters (read/write interleaved
    // access, S32_LE, channels near, rate near, buffer size and period count exact),
    // then prepares it. channels and rate are the requests on entry and the granted
    // values on return. When periods is not null the period count is read back into
    // it before the parameters are installed. Returns 0, or a negative error code
    // when the open fails. Every setting is checked: one the device refuses ends
    // the open with its error, after a line naming the call and the value asked
    // for; a successful open logs what was granted. The granted channel count is
    // returned as the device states it: the caller refuses a count its tables
    // cannot hold.
    virtual int open(const std::string& name, PcmStream stream, int& channels, unsigned& rate,
                     unsigned long buffer_frames, unsigned period_count, unsigned* periods) = 0;
    // Frames transferred, or a negative error code.
    virtual long read(void* buf, unsigned long frames) = 0;
    virtual long write(const void* buf, unsigned long frames) = 0;
    virtual int prepare() = 0;
    // After a transfer returned err (or transferred nothing): brings the device
    // back in place by the state it is in. An xrun is prepared (a capture device
    // started again), a suspended device resumed, or prepared when it cannot
    // resume. True when the device can transfer again; false when it is gone
    // (unplugged, -ENODEV, -EIO, or the recovery itself failed): then it can
    // only be closed and opened again.
    virtual bool recover(int err) = 0;
    virtual void close() = 0;
};

// The libasound implementation.
std::unique_ptr<PcmDevice> makeAlsaPcm();

// Bytes per sample of the devices' format, S32_LE, as libasound states its width.
int pcmSampleBytes();

}  // namespace quorvel
