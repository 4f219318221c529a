#pragma once

#include <cstdint>
#include <string>

#include "protocol/json.h"
#include "protocol/protocol.h"

namespace quorvel::ctl {

// A position or length in frames as h:mm:ss.mmm at rate (frames per second).
std::string formatPosition(std::uint32_t frames, std::uint32_t rate);
// Free space: MiB below 1 GiB, else GiB with one decimal. The service reports
// -1 when it cannot measure the disk, and 0 both for a full disk and until its
// first measurement (it measures every protocol::kSpaceMeasureTurns s):
// zero_for_s says how long the caller has seen 0 (-1: not known).
std::string formatSpace(std::int32_t mib, int zero_for_s = -1);
// The seconds of recording the free space holds for the armed inputs at rate
// (protocol::recordingSecondsLeft), as h:mm:ss, or why it cannot be told.
std::string formatTimeLeft(std::int32_t mib, std::uint32_t armed, std::uint32_t rate,
                           int zero_for_s = -1);
// Audio lost, in ms, as a time: "0 s", "2.3 s", "1 min 5 s", "1 h 2 min".
std::string formatLostTime(std::uint32_t ms);
// The channels whose bits are set, counted from 1 as on the interface (bit 0
// is channel 1), as ranges: "none", "1-4, 9, 32".
std::string formatChannelSet(std::uint32_t mask);
// A channel number from the wire (0-based) as a person counts it.
inline int channelNumber(int wire) {
    return wire + 1;
}
// 32 meters as one character each: '.' silence, '0'..'9' the level.
std::string meterStrip(const std::uint8_t* meters);

// The whole status, one field per line, in words.
std::string formatStatus(const protocol::Status& s);
// The whole status as one JSON object (and a line end).
std::string statusJson(const protocol::Status& s);
// Names from the service (files on a USB stick) made safe for a terminal:
// control characters, which could steer it, become '?', invalid UTF-8 U+FFFD.
std::string displayText(const std::string& text);

// One media list entry as a line: index, kind, length and name (folders end in "/").
std::string formatEntry(const protocol::MediaEntry& e, std::uint32_t rate);
void entryJson(protocol::JsonWriter& w, const protocol::MediaEntry& e, std::uint32_t rate);
// The recording in the status: the one being written, or the selected one.
std::string formatRecording(const protocol::Status& s);
std::string recordingJson(const protocol::Status& s);
// The media list entry the file player has chosen, as a number; empty when it
// has none (the service sends the low 8 bits of -1 then).
std::string formatChosenEntry(int playfilenumber);

}  // namespace quorvel::ctl
