#pragma once

// What every client of the service (quorvel-ctl, quorvel-web) knows and
// derives from the status the same way: how it asks, how long it may wait,
// how it keeps its place and the stream, and what the meters and the free
// space mean.

#include <cstdint>
#include <string>

#include "protocol/protocol.h"

namespace quorvel::protocol {

// The text sent to ask for a status: it matches no command.
inline constexpr char kPollText[] = "status";

// Longer than the pause between two replies of an idle service (about 200 ms),
// shorter than two such pauses: a longer silence may hide a reply.
inline constexpr int kReplyGapMs = 300;

// How often a client of the local status port speaks to keep its place
// there: a third of the time the service keeps it.
inline constexpr int kKeepPlaceMs = 3000;
static_assert(3 * kKeepPlaceMs <= static_cast<int>(kLocalClientExpiryMs));

// How often a client that listens to the monitor stream asks for it again:
// within kStreamKeepAliveBlocks blocks at every rate up to 192 kHz.
inline constexpr int kStreamKeepAliveMs = 100;
static_assert(kStreamKeepAliveMs * 192 < kStreamKeepAliveBlocks * kBlockFrames);

// What a client says when the service at name ("host:port") has not answered
// for the last ms milliseconds.
std::string noAnswer(const std::string& name, int ms);

// Whether host names this machine (localhost, ::1, an IPv4 address of
// 127.0.0.0/8 in any form the resolver reads): the board itself, when the
// client runs on it, where the local status port answers.
bool isLoopbackHost(const std::string& host);

// One meter byte as a level from 0 (silence) to 1 (full scale) on a dB scale
// from -48 dB to 0 dB; a faint signal gives a small non-zero level.
double meterLevel(std::uint8_t meter);

// Whether a meter byte is a clip: a peak at full scale.
inline bool meterClipped(std::uint8_t meter) {
    return meter == kMeterFullScale;
}

// The whole seconds of recording that mib MiB of free space hold for the
// armed inputs at rate (each takes kTrackSampleBytes a frame); -1 when that
// cannot be told (no input armed, no rate, the space unknown).
long long recordingSecondsLeft(std::int32_t mib, std::uint32_t armed, std::uint32_t rate);

}  // namespace quorvel::protocol
