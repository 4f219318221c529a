#include "control/service.h"

#include <cstdio>

#include "common/end_process.h"
#include "common/thread_name.h"
#include "control/commands.h"
#include "control/length_probe.h"
#include "housekeeping/housekeeping.h"
#include "record/capture_engine.h"
#include "record/monitor_stream.h"
#include "record/track_recorder.h"

namespace quorvel {

Service::Service(const Context& ctx, PlayProducers producers)
    : ctx_(ctx), producers_(std::move(producers)) {}

Service::~Service() {
    stop();
}

bool Service::start() {
    if (running_) return true;
    housekeeping_ = std::make_unique<Housekeeping>(ctx_);
    probe_ = std::make_unique<LengthProbe>(ctx_);
    capture_ = std::make_unique<CaptureEngine>(ctx_);
    if (!capture_->start()) return false;
    monitor_ = std::make_unique<MonitorStream>(ctx_);
    recorder_ = std::make_unique<TrackRecorder>(ctx_);
    playback_ = std::make_unique<PlaybackEngine>(ctx_, producers_);
    if (!playback_->start()) return false;

    for (auto* flag : {&stop_housekeeping_, &stop_probe_, &stop_capture_, &stop_monitor_,
                       &stop_recorder_, &stop_playback_})
        flag->store(false);
    housekeeping_thread_ = std::thread([this] {
        nameThisThread("Syncloop");
        housekeeping_->run(&stop_housekeeping_);
    });
    probe_thread_ = std::thread([this] {
        nameThisThread("ProbeLengths");
        probe_->run(&stop_probe_);
    });
    // The consumers of the capture ring first, so that they wait before the
    // first block comes.
    recorder_thread_ = std::thread([this] {
        nameThisThread("RecFileWrite");
        recorder_->run(&stop_recorder_);
    });
    monitor_thread_ = std::thread([this] {
        nameThisThread("AudioStream");
        // The service cannot run without its socket.
        if (!monitor_->open()) endProcess(1);
        monitor_->run(&stop_monitor_);
    });
    capture_thread_ = std::thread([this] {
        nameThisThread("AudioDeviceRead");
        capture_->run(&stop_capture_);
    });
    playback_thread_ = std::thread([this] {
        nameThisThread("AudioDeviceWrite");
        playback_->run(&stop_playback_);
    });
    running_ = true;
    return true;
}

void Service::stop() {
    if (!running_) return;
    EngineState& s = ctx_.state;
    // As the app would end the evening: the take and the players stop.
    dispatchCommand(ctx_, "rec_stop");
    dispatchCommand(ctx_, "play_stop");
    wakeIdleThreads(s);

    // The capture engine hands over its last block and then the take's end, so
    // that the recorder closes the files with every block up to now.
    stop_capture_.store(true);
    capture_thread_.join();
    capture_->endTake();

    stop_recorder_.store(true);
    s.recready.post();
    recorder_thread_.join();

    stop_monitor_.store(true);
    s.streamready.post();
    monitor_thread_.join();

    stop_playback_.store(true);
    playback_thread_.join();
    playback_.reset();  // ends the players and the play meters

    stop_housekeeping_.store(true);
    housekeeping_thread_.join();

    stop_probe_.store(true);
    wakeProbe(s);
    probe_thread_.join();
    running_ = false;
}

}  // namespace quorvel
