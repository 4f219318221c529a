#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/handles.h"
#include "common/page_buffer.h"
#include "common/wav.h"

namespace quorvel {

constexpr int kHalfFrames = kHalfBlocks * kBlockFrames;  // 131,072
// A half is packed and written in two parts of this many frames, each read from
// the ring once for every channel: the packing buffer holds one part of every
// channel, 6 MiB instead of 12.
constexpr int kPackParts = 2;
constexpr int kPartFrames = kHalfFrames / kPackParts;
constexpr int kPartBlocks = kPartFrames / kBlockFrames;
constexpr int kChannelPartBytes = kPartFrames * kTrackSampleBytes;
// A part is a multiple of 64 KiB; 32 streams that far apart would fall into the
// same cache sets, so the channels lie two cache lines further apart.
constexpr int kTrackPartPitch = kChannelPartBytes + 128;

// The header (kWavHeaderBytes) of a mono 24-bit track file holding frames frames at rate.
void buildTrackHeader(std::uint8_t* header, std::uint32_t rate, std::uint32_t frames);

// The name prefix of a recording started at tm: "track_YYYY-MM-DD_HHMMSS_".
std::string recordingPrefix(const std::tm& tm);

// The track recorder: takes every block the capture engine hands over, and
// while recording writes each armed channel to its own mono 24-bit WAV file,
// one half ring (64 blocks) at a time. Mode changes are noticed only on blocks
// with at most 2 blocks waiting behind them. After every write each file's
// header states the frames written so far, so a recording cut off at any moment
// leaves valid files. A stop writes at once every block taken since the last
// half and those then waiting. A block captured with another channel count than
// the blocks before it ends the files with what came before; a recording goes
// on in new files of the new count.
class TrackRecorder {
  public:
    explicit TrackRecorder(const Context& ctx);
    ~TrackRecorder();
    TrackRecorder(const TrackRecorder&) = delete;
    TrackRecorder& operator=(const TrackRecorder&) = delete;

    // Once, at thread start: the packing buffer, then the first pass of the
    // recording cycle. False when the buffer cannot be allocated (the message
    // is printed; the recorder cannot write without it).
    bool start();

    // One block: waits for it on recready, writes the half it completes, looks
    // at recmode, updates rectime; closes and reopens the recording when the
    // mode it notices has changed or the files have reached the split size.
    void step();
    void run(const std::atomic<bool>* stop = nullptr);

    // The slot of the next block to take.
    int nextSlot() const { return bn_; }

  private:
    // goes_on: new files of the running recording (a split, a new channel
    // count), which keeps the inputs armed at its start.
    void openRecording(bool goes_on);
    void closeRecording();
    // Takes the block in slot bn_ into the run; returns its slot.
    int takeBlock();
    void writeRun();
    bool writeChannel(int c, const std::uint8_t* data, std::size_t bytes);
    // False when the header could not be written whole (or c has no file).
    bool writeHeader(int c);
    std::string trackPath(int c) const;
    // Takes fd as channel c's track file (closing the one before) and
    // publishes its number in recordfile (-1 for none).
    void setTrackFile(int c, UniqueFd fd);

    Context ctx_;
    // One part of a half of every channel, kTrackPartPitch apart; its pages are
    // handed back when a recording ends.
    PageBuffer channel_buffer_;
    int bn_ = 0;
    // The run: the blocks taken and not yet written, those before slot bn_, all
    // of one layout. It starts at a half, or where the layout changed or a stop
    // wrote the blocks before it.
    DeviceGeometry run_geometry_ = kFullGeometry;
    int run_blocks_ = 0;
    std::uint32_t file_length_ = 0;
    // The inputs armed when the running recording started.
    std::uint32_t armed_ = 0;
    int oldrecmode_ = kRecStopped;
    int newrecmode_ = kRecStopped;
    std::string prefix_;
    // Per channel: the frames its file holds, and whether a write to it failed
    // (its file then stops growing and keeps a header true to what it holds).
    std::uint32_t file_frames_[kMaxChannels] = {};
    // The track files, owned here; recordfile holds their numbers.
    UniqueFd files_[kMaxChannels];
    bool write_failed_[kMaxChannels] = {};
};

// Thread entry of the track recorder; never returns.
void RecFileWrite(const Context& ctx);

}  // namespace quorvel
