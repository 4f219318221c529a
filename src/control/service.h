#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/context.h"
#include "playback/playback_engine.h"

namespace quorvel {

class CaptureEngine;
class Housekeeping;
class LengthProbe;
class MonitorStream;
class TrackRecorder;

// Owns every thread of the service but the control loop's (the caller's): it
// builds the engines and their buffers, starts and names each thread, and at
// the end stops them in order and joins them. No thread is detached.
class Service {
  public:
    Service(const Context& ctx, PlayProducers producers);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Builds the engines, then starts Syncloop, ProbeLengths (the status
    // reply's length probe), RecFileWrite, AudioStream, AudioDeviceRead and
    // AudioDeviceWrite. False, with the message printed,
    // when a buffer cannot be had; nothing is running then. The monitor stream
    // opens its socket on its own thread, and ends the process when it cannot.
    bool start();

    // The end: a running recording ends as rec_stop ends it (every block up to
    // now in its files, headers true, files closed and durable), a playback
    // stops, then every thread stops and is joined, the recorder last but one
    // so that it writes whatever the capture engine handed over. The length
    // probe goes last: a read of a failing stick may hold it, and holds no
    // recording then.
    void stop();

    bool running() const { return running_; }

  private:
    Context ctx_;
    PlayProducers producers_;
    bool running_ = false;

    std::unique_ptr<Housekeeping> housekeeping_;
    std::unique_ptr<LengthProbe> probe_;
    std::unique_ptr<CaptureEngine> capture_;
    std::unique_ptr<MonitorStream> monitor_;
    std::unique_ptr<TrackRecorder> recorder_;
    std::unique_ptr<PlaybackEngine> playback_;

    std::atomic<bool> stop_housekeeping_{false};
    std::atomic<bool> stop_probe_{false};
    std::atomic<bool> stop_capture_{false};
    std::atomic<bool> stop_monitor_{false};
    std::atomic<bool> stop_recorder_{false};
    std::atomic<bool> stop_playback_{false};
    std::thread housekeeping_thread_, probe_thread_, capture_thread_, monitor_thread_,
        recorder_thread_, playback_thread_;
};

}  // namespace quorvel
