#pragma once

#include <cstdint>
#include <string>

#include "common/protocol.h"

namespace quorvel::ctl {

// A position or length in frames as h:mm:ss.mmm at rate (frames per second).
std::string formatPosition(std::uint32_t frames, std::uint32_t rate);
// Free space: "unknown" for -1, MiB below 1 GiB, else GiB with one decimal.
std::string formatSpace(std::int32_t mib);
// The channels whose bits are set, as ranges: "none", "0-3, 8, 31".
std::string formatChannelSet(std::uint32_t mask);
// One meter byte as a level from 0 (silence) to 1 (full scale) on a dB scale
// from -48 dB to 0 dB; a faint signal gives a small non-zero level.
double meterLevel(std::uint8_t meter);
// 32 meters as one character each: '.' silence, '0'..'9' the level.
std::string meterStrip(const std::uint8_t* meters);

// The whole status, one field per line, in words.
std::string formatStatus(const protocol::Status& s);
// The whole status as one JSON object (and a line end).
std::string statusJson(const protocol::Status& s);
// text as a JSON string: quotes, escapes, and invalid UTF-8 bytes as U+FFFD.
std::string jsonString(const std::string& text);
// Names from the service (files on a USB stick) made safe for a terminal:
// control characters, which could steer it, become '?', invalid UTF-8 U+FFFD.
std::string displayText(const std::string& text);

// One media list entry as a line: index, kind, length and name (folders end in "/").
std::string formatEntry(const protocol::MediaEntry& e, std::uint32_t rate);
// The recording in the status: the one being written, or the selected one.
std::string formatRecording(const protocol::Status& s);

}  // namespace quorvel::ctl
