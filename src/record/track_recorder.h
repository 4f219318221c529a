#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/context.h"
#include "common/handles.h"
#include "common/take_queue.h"
#include "protocol/wav.h"

namespace quorvel {

constexpr int kHalfFrames = kHalfBlocks * kBlockFrames;  // 131,072

// The header (kWavHeaderBytes) of a mono 24-bit track file holding frames frames at rate.
void buildTrackHeader(std::uint8_t* header, std::uint32_t rate, std::uint32_t frames);

// The name prefix of a recording started at tm: "track_YYYY-MM-DD_HHMMSS_".
std::string recordingPrefix(const std::tm& tm);

// The track recorder: takes the takes the capture engine hands over in the
// take queue and writes each armed input to its own mono 24-bit WAV file.
// It writes pieces of the file's timeline, one call per input per piece (the
// blocks of a piece lie in the queue's slots), then states the frames in each
// header and makes every file durable (fdatasync), so a power cut costs at most
// the piece being written; new files make their folder durable too.
//
// Every track of a take holds the take's whole length, aligned with the
// others and with the clock: frames the take lost (no room in the queue, the
// device away, no room on the disk) are silence of their length, and each
// such loss is one line in the log when it ends. A write that fails leaves
// every file at the same frame; once the disk takes writes again the files go
// on after the silence the failure left.
class TrackRecorder {
  public:
    explicit TrackRecorder(const Context& ctx);
    ~TrackRecorder();
    TrackRecorder(const TrackRecorder&) = delete;
    TrackRecorder& operator=(const TrackRecorder&) = delete;

    // One wake: waits on recready, then takes every entry waiting.
    void step();
    // Takes every entry waiting, without waiting for a wake.
    void drain();
    void run(const std::atomic<bool>* stop = nullptr);

    bool recording() const { return taking_; }

  private:
    void handle(const TakeEntry& e);
    void startTake(const TakeEntry& e);
    void endTake();
    // Opens one file per input of armed below channels, named after the time
    // frames into the take.
    void openFiles(std::uint32_t armed, int channels);
    void closeFiles();
    // Writes the run of blocks to every file, at the end of the timeline; the
    // files split there when they have reached the size for it, unless the
    // take ends.
    void flushRun(bool ending = false);
    // frames of silence at the end of the timeline, up to the next split.
    void addSilence(std::uint64_t frames);
    // Extends every file by the pending silence (a hole that reads as zero).
    void materialiseSilence();
    void splitIfDue();
    void syncFiles();
    bool writeHeader(int c);
    // Frames of the take that the files will never hold as audio, at take
    // position at; and audio that reached the files from at on.
    void lost(std::uint64_t at, std::uint64_t frames);
    void kept(std::uint64_t at);
    void endLossEpisode();
    void writeFailed(int c, int error, int blocks);
    std::string trackPath(int c) const;
    std::uint64_t position() const { return file_frames_ + silence_; }
    // Where the files end and new ones begin: the first half boundary beyond
    // Settings::split_frames.
    std::uint64_t splitAt() const;
    std::uint32_t rate() const;

    Context ctx_;
    TakeQueue& queue_;

    // The running take.
    bool taking_ = false;
    std::tm start_tm_{};
    std::uint64_t take_base_ = 0;  // take frames before the current files
    std::string prefix_;
    std::uint32_t armed_ = 0;  // inputs with a file now
    int channels_ = 0;         // the layout the files' inputs were captured with
    UniqueFd files_[kMaxChannels];
    int file_count_ = 0;
    // The files' timeline: frames they hold (every file the same), and
    // silence after them not yet in the files.
    std::uint64_t file_frames_ = 0;
    std::uint64_t silence_ = 0;
    // The run: blocks taken and not yet written, after the timeline's end.
    TakeEntry run_[kTakeQueueMaxSlots];
    int run_blocks_ = 0;
    bool disk_failing_ = false;
    // Takes started, as the capture engine counts them in rec_takes.
    std::uint32_t takes_seen_ = 0;

    // The loss episode going on, in take frames, and the take's lost total.
    bool in_episode_ = false;
    std::uint64_t episode_at_ = 0;
    std::uint64_t episode_end_ = 0;
    std::uint64_t lost_frames_ = 0;
};

}  // namespace quorvel
