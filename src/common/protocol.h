#pragma once

// The wire protocol between the service and its clients (the app, quorvel-ctl):
// the command words on the control port, the layout of the 512-byte status
// reply, the list entry layouts, the mode codes and the monitor stream. The
// service builds its replies and dispatches its commands with these names, and
// the client decodes and checks with the same ones, so the two cannot drift.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/settings.h"

namespace quorvel::protocol {

// Ports: those the service listens on by default. On 127.0.0.1 only,
// kLocalPort: every status reply also goes to each client heard there within
// the last 10 s (8 at most), and commands sent there are applied like the
// app's without changing whom kControlPort answers.
using quorvel::kControlPort;
using quorvel::kLocalPort;
using quorvel::kStreamPort;

// ---------------------------------------------------------------------------
// Command words, one per control datagram. A prefix command matches any text
// that begins with its word; a pattern command matches its literal followed by
// a number as scanf's %d reads it (connect reads six numbers, each after its
// own separator).
inline constexpr char kPlayCue[] = "play_cue";
inline constexpr char kPlayPlay[] = "play_play";
inline constexpr char kPlayStop[] = "play_stop";
inline constexpr char kPlayGetlist[] = "play_getlist";
inline constexpr char kPlayOpen[] = "play_open_";  // N: media list entry
inline constexpr char kPlayListup[] = "play_listup";
inline constexpr char kPlayPrev[] = "play_prev";
inline constexpr char kPlayNext[] = "play_next";
inline constexpr char kPlayLeftPlus[] = "play_L_plus";
inline constexpr char kPlayLeft[] = "play_L_";  // N: output channel
inline constexpr char kPlayRightPlus[] = "play_R_plus";
inline constexpr char kPlayRight[] = "play_R_";  // N: output channel
inline constexpr char kListenLeftPlus[] = "listen_L_plus";
inline constexpr char kListenLeft[] = "listen_L_";  // N: input channel
inline constexpr char kListenRightPlus[] = "listen_R_plus";
inline constexpr char kListenRight[] = "listen_R_";  // N: input channel
inline constexpr char kRecPlay[] = "rec_play";
inline constexpr char kRecStop[] = "rec_stop";
inline constexpr char kRecRecord[] = "rec_record";
inline constexpr char kRecSkipPrev[] = "rec_skipprev";
inline constexpr char kRecSkipNext[] = "rec_skipnext";
inline constexpr char kRecResetSamplesLost[] = "rec_reset_samples_lost";
inline constexpr char kRecSelect[] = "rec_select";
inline constexpr char kRecToggle[] = "rec_toggle_";  // N: input channel 0..31
inline constexpr char kRecListen[] = "rec_listen_";  // N: input channel, -1 off
inline constexpr char kRecSeek[] = "rec_seek_";      // N: seconds
// connect_Y-M-D_h:m:s: the literal before each of the six numbers.
inline constexpr const char* kConnect[] = {"connect_", "-", "-", "_", ":", ":"};
inline constexpr char kSystemUpdate[] = "system_quorvel-update";
inline constexpr char kSystemShutdown[] = "system_quorvel-shutdown";
inline constexpr char kSystemReboot[] = "system_quorvel-reboot";

enum class CommandKind { kPrefix, kPattern };

struct CommandWord {
    const char* word;  // the word, or the literal before the first number
    CommandKind kind;
    const char* usage;  // how it is written, for help texts
    const char* help;   // what it does, for help texts and the page's tooltips
};

// Every command, from command_words.def. The service's dispatcher has one
// handler per row, in this order (control/commands.cpp), and runs the one of
// the row findCommand finds.
inline constexpr CommandWord kCommands[] = {
#define QUORVEL_COMMAND(word, kind, usage, help) {word, CommandKind::kind, usage, help},
#include "common/command_words.def"
#undef QUORVEL_COMMAND
};

// The command that text is, the first row it matches (no text matches two), or
// null when it matches none (it is ignored).
const CommandWord* findCommand(const char* text);

// ---------------------------------------------------------------------------
// Status reply: 512 bytes, little-endian numbers, single bytes the low 8 bits
// of their value (-1 as 0xFF).
constexpr std::size_t kStatusSize = kStatusBytes;
constexpr std::uint8_t kStatusMagic = 'd';

constexpr std::size_t kMagicAt = 0;
// Not written by the builder: it echoes byte 1 of the datagram being answered
// (0 for a one-byte datagram), and is a space in a reply sent without one.
constexpr std::size_t kEchoAt = 1;
constexpr std::uint8_t kEchoIdle = 0x20;
constexpr std::size_t kArmedAt = 2;  // 4 bytes: bit k of byte 2+j arms input 8j+k
constexpr std::size_t kArmedSize = 4;
constexpr std::size_t kListenLeftAt = 6;
constexpr std::size_t kListenRightAt = 7;
constexpr std::size_t kPlayLeftAt = 8;
constexpr std::size_t kPlayRightAt = 9;
constexpr std::size_t kRecListenAt = 10;
constexpr std::uint8_t kRecListenOffByte = 0xFF;  // single-channel monitor off
constexpr std::size_t kRateAt = 16;               // u32
constexpr std::size_t kPlaymodeAt = 30;
constexpr std::size_t kRecmodeAt = 31;
constexpr std::size_t kRecMetersAt = 32;   // 32 bytes, one per input
constexpr std::size_t kPlayMetersAt = 64;  // 32 bytes, one per output
constexpr std::size_t kMeterCount = kMaxChannels;
constexpr std::size_t kSamplesLostAt = 96;
constexpr std::size_t kUpdateStateAt = 97;
constexpr std::size_t kLeftSpaceAt = 100;  // i32, MiB, -1 unknown
// In the replies to the local status port's clients only (the app's carry the
// builder's unwritten bytes there): the audio the running take, or the last
// one until the next starts, lost, in ms (u32), silence in its files.
constexpr std::size_t kLocalLostMsAt = 104;
constexpr std::size_t kPlaytimeAt = 116;  // u32 frames
constexpr std::size_t kRectimeAt = 120;   // u32 frames
constexpr std::size_t kPlayFileNumberAt = 125;
constexpr std::size_t kRecFileNumberAt = 126;
// The index of the media list entry in this reply; 0xFF: none, 0xFE: the
// paging starts over. Entries 254 and 255 share these values and are told
// apart by their field, which is all zero only in a reply without an entry.
constexpr std::size_t kListCounterAt = 127;
constexpr std::uint8_t kListNoEntry = 0xFF;
constexpr std::uint8_t kListRestart = 0xFE;
// While recording: the name prefix being written, zero-padded; otherwise the
// selected recording list entry (layout below).
constexpr std::size_t kRecNameAt = 128;
constexpr std::size_t kRecNameSize = kRecEntryBytes;
// The media list entry (layout below), all zero without one.
constexpr std::size_t kPlayEntryAt = 256;
constexpr std::size_t kPlayEntrySize = kPlayEntryBytes;

// Recording list entry: name at 0..123 (zero-terminated), u32 length in frames at 124.
constexpr std::size_t kRecEntryNameSize = 124;
constexpr std::size_t kRecEntryLengthAt = 124;
// Media list entry: name at 0..249, u32 length in frames at 250, 0 at 254, kind at 255.
constexpr std::size_t kPlayEntryNameSize = 250;
constexpr std::size_t kPlayEntryLengthAt = 250;
constexpr std::size_t kPlayEntryKindAt = 255;

static_assert(kPlayEntryAt + kPlayEntrySize == kStatusSize);
static_assert(kRecNameAt + kRecNameSize == kPlayEntryAt);

// Media list entry kinds.
constexpr std::uint8_t kKindDirectory = 0;
constexpr std::uint8_t kKindAudio = 1;  // length not yet measured
constexpr std::uint8_t kKindWav = 2;
constexpr std::uint8_t kKindMp3 = 3;
constexpr std::uint8_t kKindUnknown = '?';

// recmode codes.
constexpr int kRecStopped = 0;
constexpr int kRecPlaying = 1;  // multitrack playback of the selected recording
constexpr int kRecRecording = 2;

// playmode codes.
constexpr int kPlayIdle = 0;
constexpr int kPlayPlaying = 1;
constexpr int kPlayPlayingCued = 2;
constexpr int kPlayCueFound = 3;
constexpr int kPlayCueing = 4;
constexpr int kPlayAdvance = 5;
constexpr int kPlayDirectory = 6;
constexpr int kPlayOpenEntry = 10;
constexpr int kPlayUp = 11;
constexpr int kPlayList = 12;

const char* playmodeName(int playmode);
const char* recmodeName(int recmode);
const char* kindName(std::uint8_t kind);

// Meter bytes: 1..127 are the top 8 bits of a peak of 256 or more (linear, 127
// is full scale), 0 a faint signal (a peak of 5 to 255), 255 silence (a peak of
// 4 or less). Values 128..254 do not occur.
constexpr std::uint8_t kMeterFaint = 0;
constexpr std::uint8_t kMeterSilent = 255;
// The peak level in dB below full scale: about -48 for a faint signal, and
// -infinity (returned as -200) for silence.
double meterDb(std::uint8_t meter);

struct MediaEntry {
    int index = -1;
    std::string name;
    std::uint32_t length = 0;  // frames at the rate of the reply that carried it
    std::uint8_t kind = 0;
};

// One status reply, decoded.
struct Status {
    std::uint8_t echo = 0;
    std::uint32_t armed = 0;  // bit c: input c is armed
    int listen_left = 0, listen_right = 0;
    int play_left = 0, play_right = 0;
    int rec_listen = -1;  // -1: the pair is monitored, else the one input on both sides
    std::uint32_t rate = 0;
    int playmode = 0;
    int recmode = 0;
    std::uint8_t rec_meters[kMeterCount] = {};
    std::uint8_t play_meters[kMeterCount] = {};
    int samples_lost = 0;
    // The audio the take has lost, in ms; from the local status port only (0
    // from the app's port, which carries other bytes there).
    std::uint32_t lost_ms = 0;
    int update_state = 0;  // 0..255 as sent; the updater reports 0..100
    std::int32_t leftspace_mib = 0;
    std::uint32_t playtime = 0;
    std::uint32_t rectime = 0;
    int playfilenumber = 0;  // the low 8 bits as sent
    int recfilenumber = 0;
    std::uint8_t list_counter = 0;
    bool list_restart = false;  // the paging starts over (0xFE without an entry)
    // The recording being written (recmode 2) or the selected one, with its
    // length in frames (0 while recording, or before it was first played).
    std::string recname;
    std::uint32_t reclength = 0;
    bool has_entry = false;
    MediaEntry entry;
};

enum class DecodeResult { kOk, kWrongSize, kNotStatus };

// Which port a reply came from: the local status port's replies carry fields
// of their own.
enum class ReplyPort { kControl, kLocal };

DecodeResult decodeStatus(const std::uint8_t* data, std::size_t size, Status& out,
                          ReplyPort from = ReplyPort::kControl);

// ---------------------------------------------------------------------------
// Monitor stream on kStreamPort: requests are datagrams whose first byte is
// 'p' (start, or keep alive: the stream stops after 10 blocks without one) or
// 's' (stop). Each stream datagram is one block: 2048 frames of 16-bit stereo,
// little-endian, left first, at the rate of the status reply.
constexpr char kStreamStart = 'p';
constexpr char kStreamStop = 's';
constexpr std::size_t kStreamFrames = kBlockFrames;
constexpr std::size_t kStreamDatagramBytes = kStreamFrames * 4;

}  // namespace quorvel::protocol
