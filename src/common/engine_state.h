#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/page_buffer.h"
#include "common/semaphore.h"
#include "common/settings.h"
#include "common/shared_bytes.h"

namespace quorvel {

// recmode
constexpr int kRecStopped = 0;
constexpr int kRecPlaying = 1;
constexpr int kRecRecording = 2;

// playlock
constexpr int kLockFree = 0;
constexpr int kLockMultitrack = 1;
constexpr int kLockFilePlayer = 2;

// The shared engine state: every variable that more than one thread reads or
// writes. main() creates one and passes it by reference to every thread; each
// test makes its own. Every word is atomic; the defaults are the values at
// process start. The ring contents are plain bytes published by the semaphores.
struct EngineState {
    EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // Device geometry. actualRate starts at 4800 so that the first open gets the
    // device's rate nearest to it; each open stores the granted rate back.
    std::atomic<std::uint32_t> actualRate{4800};
    std::atomic<int> recchannels{32};
    std::atomic<int> playchannels{32};

    // Capture ring: 128 slots of one block, allocated once for 32 channels.
    PageBuffer buffer;
    std::atomic<int> bSize{0};
    std::atomic<int> channelstep{0};
    std::atomic<int> buffer_n{0};
    Semaphore streamready;
    Semaphore recready;

    // Play ring. Its pages take memory once a producer first fills them.
    PageBuffer playbuffer;
    std::atomic<int> pbSize{0};
    std::atomic<int> playchannelstep{0};
    std::atomic<const std::uint8_t*> pbuffer_n{nullptr};
    std::atomic<int> playbufferOK[kRingBlocks] = {};
    Semaphore recplayrequest;
    Semaphore mp3playrequest;
    Semaphore playmeter;
    std::atomic<int> playrun{0};
    std::atomic<int> mp3run{0};

    // Transport modes and locks.
    std::atomic<int> recmode{0};
    std::atomic<int> playmode{0};
    std::atomic<int> cuemode{0};
    std::atomic<int> playlock{0};
    std::atomic<int> reclock{0};

    // Channel selection. rec_channelmode: bit (c mod 8) of byte (c div 8) arms input c.
    std::atomic<std::uint8_t> rec_channelmode[4] = {};
    std::atomic<std::uint8_t> listen_channel[2] = {};
    std::atomic<std::uint8_t> play_channel[2] = {};
    std::atomic<int> rec_listen{-1};

    // Recordings. Entry: name prefix in bytes 0..123, length in frames at 124..127.
    SharedBytes<kRecListEntries * kRecEntryBytes> recfilelist;
    std::atomic<int> reclistlength{0};
    std::atomic<int> recfilenumber{0};
    SharedBytes<kRecNameBytes> recfilename;
    std::atomic<std::uint32_t> rectime{0};
    std::atomic<std::uint32_t> rec_seek{0};
    std::atomic<int> rec_seek_changed{0};
    std::atomic<int> recordfile[kMaxChannels];
    std::atomic<int> playfile[kMaxChannels];

    // Media list. Entry: name in bytes 0..249, length at 250..253, 0 at 254, kind at 255.
    SharedBytes<kPathBytes> path;
    SharedBytes<kPlayListEntries * kPlayEntryBytes> playfilelist;
    std::atomic<int> playlistlength{0};
    std::atomic<int> playfilenumber{0};
    std::atomic<int> playfilelistcounter{0};
    std::atomic<std::uint32_t> playtime{0};

    // Meters, allocated at start-up (allocateMeters); raised by the meter
    // threads, halved by the status reply.
    std::unique_ptr<std::atomic<std::int16_t>[]> meter_rec;
    std::unique_ptr<std::atomic<std::int16_t>[]> meter_play;

    std::atomic<int> samples_lost{0};
    std::atomic<std::int32_t> leftspace{0};

    // Requests to the housekeeping loop.
    std::atomic<int> time_sync{0};
    std::atomic<int> year{0}, month{0}, day{0}, hour{0}, minute{0}, second{0};
    std::atomic<int> get_update{0};

    std::atomic<int> fd_fifo{-1};
};

// Allocates one meter array of 32 peaks set to 0; null when memory is short.
std::unique_ptr<std::atomic<std::int16_t>[]> allocateMeterArray();

// The 32-bit arming mask as one little-endian word.
std::uint32_t armedMask(const EngineState& s);
void setArmedMask(EngineState& s, std::uint32_t mask);

}  // namespace quorvel
