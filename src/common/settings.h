#pragma once

#include <cstdint>
#include <string>

#include "protocol/protocol.h"
#include "protocol/wav.h"

namespace quorvel {

// What the wire protocol fixes: 32 channels, blocks of 2048 frames, the
// lists, the status and the track files' samples, the ports.
using protocol::kBlockFrames;
using protocol::kCommandMaxBytes;
using protocol::kControlPort;
using protocol::kLocalPort;
using protocol::kMaxChannels;
using protocol::kPlayEntryBytes;
using protocol::kPlayListEntries;
using protocol::kRecEntryBytes;
using protocol::kRecListEntries;
using protocol::kRecNameBytes;
using protocol::kStatusBytes;
using protocol::kStreamPort;
using protocol::kTrackSampleBytes;

// Geometry shared by every ring and per-channel table of the service.
constexpr int kRingBlocks = 128;
constexpr int kHalfBlocks = 64;
constexpr int kSampleBytes = 4;                                  // S32_LE
constexpr int kMaxBlockSamples = kBlockFrames * kMaxChannels;    // 65,536
constexpr int kMaxBlockBytes = kMaxBlockSamples * kSampleBytes;  // 262,144
constexpr int kRingBytes = kMaxBlockBytes * kRingBlocks;         // 33,554,432
// The playback engine advances the play ring only while neither producer has
// more than this many requests pending (and no cue search holds it); otherwise
// the ring stalls, and both producers wait.
constexpr int kRingStallLimit = 126;

// One channel's half in a track file (24-bit samples), and the distance between
// channels in the buffers that hold one half of every channel (the recorder's
// and the multitrack player's): two cache lines more than a half, because a half
// is a multiple of 128 KiB, and 32 streams that far apart would all fall into
// the same cache sets.
constexpr int kTrackHalfBytes = kHalfBlocks * kBlockFrames * kTrackSampleBytes;  // 393,216
constexpr int kTrackHalfPitch = kTrackHalfBytes + 128;

constexpr int kPathBytes = 512;

// Track files stay below 2 GiB (2^31 bytes), so that every reader of WAV
// files, also one that takes the RIFF sizes as signed 32-bit numbers, reads
// them whole: the recorder starts new files at the first half boundary beyond
// this many frames, 663,879,680 (5,065 halves, 3 h 50 min at 48 kHz), which
// make files of 1,991,639,084 bytes.
constexpr std::uint32_t kSplitFrames = 663748608;
constexpr std::uint64_t kSplitHalves = kSplitFrames / (kHalfBlocks * kBlockFrames) + 1;
constexpr std::uint64_t kSplitFileBytes = kSplitHalves * kTrackHalfBytes + kWavHeaderBytes;
static_assert(kSplitFileBytes == 1991639084u && kSplitFileBytes < (std::uint64_t{1} << 31));

// Every fixed value of the service. main() uses the defaults as they stand;
// tests pass temporary directories, port 0 and zero sleeps.
struct Settings {
    std::string version = QUORVEL_VERSION;
    std::string device = "hw:1,0";

    std::uint16_t control_port = kControlPort;
    std::uint16_t stream_port = kStreamPort;

    // The local status port: clients on the board itself (quorvel-ctl, the web
    // companion) get every status reply the app gets and may send commands,
    // without ever taking the app's place on the control port.
    std::uint16_t local_port = kLocalPort;
    std::string local_address = "127.0.0.1";
    // Places: more than the board's own clients (quorvel-web, a few
    // quorvel-ctl) ever need; a full set turns newcomers away.
    int local_clients = 32;
    // A client keeps its place by sending again within this time.
    unsigned local_client_expiry_ms = protocol::kLocalClientExpiryMs;

    // The most datagrams of each port one control-loop iteration takes, so a
    // flood can neither hold the loop in one iteration nor starve the replies.
    int datagrams_per_iteration = 32;

    std::string track_dir = "/mnt/hdd/tracks";  // no trailing slash
    std::string media_root = "/media/usb0";
    std::string fifo_path = "/tmp/fifo-quorvel-update";
    // How long an update counts as under way without a word from the updater:
    // from its start to its first progress message, and between two messages
    // (copying and checking a package of 64 MiB off a slow stick, installing
    // it). An updater that never started or was killed frees rec_record again
    // after that.
    unsigned update_start_ms = 10000;
    unsigned update_silence_ms = 300000;
    std::string space_path = "/mnt/hdd/";

    // Device parameters of both directions.
    unsigned long device_buffer_frames = 8192;
    unsigned device_periods = 4;
    // A transfer that fails with an xrun or a suspend is recovered in place; a
    // device whose transfers still fail after this many recoveries in a row is
    // taken as gone, closed and opened again after the re-open pause.
    int device_recoveries = 4;
    // A playback goes on from where it was when the interface is back within
    // this long; once it has been gone longer, the players are stopped.
    unsigned device_away_limit_ms = 10000;

    // The recorder starts new files at the first half boundary beyond this
    // many frames (kSplitFrames: files below 2 GiB).
    std::uint32_t split_frames = kSplitFrames;

    // The queue of packed blocks between the capture engine and the recorder:
    // 280 blocks hold 11.9 s at 48 kHz (52.5 MiB for 32 inputs), enough for a
    // disk that stalls for 10 s while the recorder holds a piece in the write
    // that stalled. A take holds the first 40 (a piece and the blocks that come
    // while it is written: 7.5 MiB for 32 inputs) from its start; the rest take
    // memory only while the disk lags. The recorder is woken once every piece
    // of 32 blocks (at once on a start, a stop or a loss) and writes each
    // input's piece in one call, then makes it durable.
    int record_queue_blocks = 280;
    int record_hot_blocks = 40;
    int record_piece_blocks = 32;

    unsigned control_sleep_us = 100000;
    unsigned control_timeout_us = 100000;
    unsigned stream_timeout_us = 1000;
    unsigned reopen_sleep_us = 3000000;
    unsigned housekeeping_sleep_us = 1000000;
    unsigned play_start_sleep_us = 50000;
    unsigned teardown_poll_us = 100000;
    // An idle producer of the play ring sleeps this many blocks' time and then
    // takes every request waiting at once (the engine lets a producer fall 126
    // blocks behind): a playback asked for starts within that time.
    unsigned idle_producer_blocks = 4;

    // The idle file player rests until woken (EngineState::idle_wake), at the
    // latest by the engine once this many of its requests wait for it (half
    // the ring: far from the stall at 127); the idle monitor stream looks at
    // its block count this often.
    int idle_wake_requests = 64;
    unsigned stream_idle_wait_ms = 1000;
};

}  // namespace quorvel
