#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/page_buffer.h"
#include "common/semaphore.h"
#include "common/settings.h"
#include "common/shared_bytes.h"
#include "common/take_queue.h"
#include "protocol/protocol.h"
#include "protocol/rules.h"

namespace quorvel {

// Mode codes of the shared state. recmode and playmode go into the status
// reply as they are, so theirs are the wire protocol's codes.
using protocol::kRecPlaying;
using protocol::kRecRecording;
using protocol::kRecStopped;

using protocol::kPlayAdvance;
using protocol::kPlayCueFound;
using protocol::kPlayCueing;
using protocol::kPlayDirectory;
using protocol::kPlayIdle;
using protocol::kPlayList;
using protocol::kPlayOpenEntry;
using protocol::kPlayPlaying;
using protocol::kPlayPlayingCued;
using protocol::kPlayUp;

// A play ring block's flag while the file player moves it to new outputs
// (1: ready to sound, 0: not).
constexpr int kBlockMoving = 2;

// cuemode. Above kCuePending the playback engine holds the whole play ring.
constexpr int kCueOff = 0;
constexpr int kCueOn = 1;  // the selected file plays, or is about to
constexpr int kCuePending = 2;
constexpr int kCueSearching = 3;
constexpr int kCueHeld = 4;  // the cue point is found and held until the next play command

// playlock: which player may sound. Only the engine takes it, only the holder frees it.
constexpr int kLockFree = 0;
constexpr int kLockMultitrack = 1;
constexpr int kLockFilePlayer = 2;

// reclock: whether the track recorder has a recording open.
constexpr int kRecUnlocked = 0;
constexpr int kRecLocked = 1;

// playrun and mp3run, the run flags of the two producers of the play ring.
constexpr int kRunEnded = 0;     // set by the producer as its last act
constexpr int kRunning = 1;      // set by the engine before it starts the producer
constexpr int kRunStopping = 2;  // the engine asks the producer to end

// rec_seek_changed.
constexpr int kSeekNone = 0;
constexpr int kSeekRequested = 1;
constexpr int kSeekRunning = 2;

// probe_request when no entry waits to be measured.
constexpr int kNoProbeRequest = -1;

// rec_listen without a single channel: the pair listen_channel is monitored.
constexpr int kRecListenOff = -1;

// playfilelistcounter besides an entry index: no entry in the next reply, or
// the paging starts over with entry 0.
constexpr int kListCounterNone = -1;
constexpr int kListCounterRestart = -2;

// The layout of one direction's blocks: its channel count (recchannels or
// playchannels), the bytes from one frame to the next (channelstep or
// playchannelstep) and the bytes of one block (bSize or pbSize). A device open
// computes it once from the granted channel count and publishes it whole, so a
// reader never sees the count of one open with the block size of another. One
// aligned 8-byte word: every load and store of it is a single instruction.
struct alignas(8) DeviceGeometry {
    std::uint16_t channels;     // 1 to 32
    std::uint16_t stride;       // channels * bytes per sample
    std::uint32_t block_bytes;  // kBlockFrames * stride

    // The layout of channels channels of sample_bytes each, confined to the 32
    // channels every ring and table holds.
    static constexpr DeviceGeometry of(int channels, int sample_bytes = kSampleBytes) {
        const int c = channels < 1 ? 1 : (channels > kMaxChannels ? kMaxChannels : channels);
        return {static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(c * sample_bytes),
                static_cast<std::uint32_t>(kBlockFrames * c * sample_bytes)};
    }
    bool operator==(const DeviceGeometry&) const = default;
};
static_assert(sizeof(DeviceGeometry) == 8 && std::atomic<DeviceGeometry>::is_always_lock_free);
constexpr DeviceGeometry kFullGeometry = DeviceGeometry::of(kMaxChannels);

// The byte offset of capture ring slot k: one slot holds a block of 32 channels,
// and a block of fewer fills the start of its slot.
constexpr int captureSlotOffset(int slot) {
    return slot * kMaxBlockBytes;
}

// The shared engine state: every variable that more than one thread reads or
// writes. main() creates one and passes it by reference to every thread; each
// test makes its own. Every word is atomic; the defaults are the values at
// process start. The ring contents are plain bytes published by the semaphores.
struct EngineState {
    EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // Device geometry. actualRate starts at 4800 so that the first open gets the
    // device's rate nearest to it; each open stores the granted rate back. Both
    // layouts are those of 32 channels until a device grants another count, and
    // again from just before each open.
    std::atomic<std::uint32_t> actualRate{4800};
    std::atomic<DeviceGeometry> rec_geometry{kFullGeometry};
    std::atomic<DeviceGeometry> play_geometry{kFullGeometry};
    int recchannels() const { return rec_geometry.load().channels; }
    int playchannels() const { return play_geometry.load().channels; }

    // Capture ring: 128 slots of one block, allocated once for 32 channels.
    // Slot k begins at captureSlotOffset(k) whatever the channel count, so the
    // blocks of two opens with different counts never overlap, and
    // slot_geometry[k] is the layout its block was captured with, stored before
    // the block is posted: a reader takes each block in its own layout, whatever
    // a later open published.
    PageBuffer buffer;
    std::atomic<DeviceGeometry> slot_geometry[kRingBlocks];
    std::atomic<int> buffer_n{0};
    Semaphore streamready;
    // The takes: the capture engine packs every block of a running take into
    // recqueue and wakes the track recorder through recready once a piece of
    // blocks is waiting (and at once when a take starts or ends or loses
    // frames).
    TakeQueue recqueue;
    Semaphore recready;

    // Play ring. Its pages take memory once a producer first fills them.
    PageBuffer playbuffer;
    std::atomic<const std::uint8_t*> pbuffer_n{nullptr};
    // The play ring block the playback engine is at: stored before it looks at
    // the block's flag, so a producer that marks a block and then finds the
    // engine elsewhere knows the engine will see the mark.
    std::atomic<int> play_block{0};
    // 1: the block is a producer's to sound; kBlockMoving: the file player is
    // moving it to new outputs, and the engine sends silence in its place.
    std::atomic<int> playbufferOK[kRingBlocks] = {};
    Semaphore recplayrequest;
    Semaphore mp3playrequest;
    Semaphore playmeter;
    std::atomic<int> playrun{kRunEnded};
    std::atomic<int> mp3run{kRunEnded};

    // Transport modes and locks.
    std::atomic<int> recmode{kRecStopped};
    std::atomic<int> playmode{kPlayIdle};
    std::atomic<int> cuemode{kCueOff};
    std::atomic<int> playlock{kLockFree};
    std::atomic<int> reclock{kRecUnlocked};
    // Takes started by the capture engine, which sets reclock as one starts;
    // the recorder clears reclock after closing a take's files only when no
    // later take has started meanwhile.
    std::atomic<std::uint32_t> rec_takes{0};

    // Channel selection. rec_channelmode: bit (c mod 8) of byte (c div 8) arms input c.
    std::atomic<std::uint8_t> rec_channelmode[4] = {};
    std::atomic<std::uint8_t> listen_channel[2] = {};
    std::atomic<std::uint8_t> play_channel[2] = {};
    std::atomic<int> rec_listen{kRecListenOff};
    // The operator's choices, as the commands set them. The selections above are
    // these narrowed to the channels the devices grant (the control loop's
    // clamps), so that a narrower grant loses none of them: when the channels
    // are back, so is the choice. Only the control thread uses them.
    std::atomic<std::uint32_t> chosen_armed{0};
    std::atomic<std::uint8_t> chosen_listen[2] = {};
    std::atomic<std::uint8_t> chosen_play[2] = {};
    std::atomic<int> chosen_rec_listen{kRecListenOff};

    // Recordings. Entry: name prefix in bytes 0..123, length in frames at 124..127.
    SharedBytes<kRecListEntries * kRecEntryBytes> recfilelist;
    std::atomic<int> reclistlength{0};
    std::atomic<int> recfilenumber{0};
    SharedBytes<kRecNameBytes> recfilename;
    std::atomic<std::uint32_t> rectime{0};
    std::atomic<std::uint32_t> rec_seek{0};
    std::atomic<int> rec_seek_changed{kSeekNone};
    std::atomic<int> recordfile[kMaxChannels];
    std::atomic<int> playfile[kMaxChannels];

    // Media list. Entry: name in bytes 0..249, length at 250..253, 0 at 254, kind at 255.
    SharedBytes<kPathBytes> path;
    SharedBytes<kPlayListEntries * kPlayEntryBytes> playfilelist;
    std::atomic<int> playlistlength{0};
    std::atomic<int> playfilenumber{0};
    std::atomic<int> playfilelistcounter{0};
    std::atomic<std::uint32_t> playtime{0};
    // The entry the status reply asks the length probe to measure next, or
    // kNoProbeRequest; the probe sets it back once it has measured.
    std::atomic<int> probe_request{kNoProbeRequest};

    // Meters, allocated at start-up (allocateMeters); raised by the meter
    // threads, halved by the status reply.
    std::unique_ptr<std::atomic<std::int16_t>[]> meter_rec;
    std::unique_ptr<std::atomic<std::int16_t>[]> meter_play;

    std::atomic<int> samples_lost{0};
    // The audio the running take (or the last one, until the next starts) lost,
    // in ms: silence written where the device or the disk lost frames.
    std::atomic<std::uint32_t> rec_lost_ms{0};
    std::atomic<std::int32_t> leftspace{0};

    // Requests to the housekeeping loop.
    std::atomic<int> time_sync{0};
    std::atomic<int> year{0}, month{0}, day{0}, hour{0}, minute{0}, second{0};
    std::atomic<int> get_update{0};
    // An update counts as under way until this time of the steady clock
    // (Seams::monotonic_ms): housekeeping sets it when it starts the updater
    // (Settings::update_start_ms on), the status reply moves it on with every
    // progress message of a run under way (update_silence_ms on) and clears it
    // with the final one. rec_record is refused meanwhile, so that the
    // package's restart of the service never cuts a recording off.
    std::atomic<std::uint64_t> update_until_ms{0};

    std::atomic<int> fd_fifo{-1};

    // Threads with nothing to do rest instead of taking each block as it comes
    // (the idle file player): they wait for this count to move, which
    // wakeIdleThreads() does whenever a mode may have changed (after every
    // command, when the playback engine asks its producers to end) and when a
    // resting producer's requests have gathered (Settings::idle_wake_requests).
    std::atomic<std::uint32_t> idle_wake{0};
};

// Wakes every thread resting on idle_wake, so that it looks at the modes again.
void wakeIdleThreads(EngineState& s);

// Allocates one meter array of 32 peaks set to 0; null when memory is short.
std::unique_ptr<std::atomic<std::int16_t>[]> allocateMeterArray();

// Whether an update is under way at now_ms (Seams::monotonic_ms).
inline bool updateUnderWay(const EngineState& s, std::uint64_t now_ms) {
    return now_ms < s.update_until_ms.load();
}

// The inputs armed among those the capture device granted.
std::uint32_t armedWithinGrant(const EngineState& s);

// What the rules under which commands are ignored look at (protocol/rules.h):
// the modes the commands set and the locks the threads take once they act,
// so that a rule holds from the very turn a command is taken, before any
// thread has noticed it. Whether an update is under way is left to the
// caller (updateUnderWay), which alone knows the time.
protocol::Modes modesOf(const EngineState& s);

// The 32-bit arming mask as one little-endian word.
std::uint32_t armedMask(const EngineState& s);
void setArmedMask(EngineState& s, std::uint32_t mask);

}  // namespace quorvel
