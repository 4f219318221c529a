#pragma once

// The wire protocol between the service and its clients (the app, quorvel-ctl,
// quorvel-web): the command words on the control port, the layout of the
// 512-byte status reply, the list entry layouts, the mode codes and the
// monitor stream. The service builds its replies and dispatches its commands
// with these names, and the clients decode and check with the same ones, so
// the two cannot drift. The service's fixed values (common/settings.h) take
// the protocol's from here.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::protocol {

// ---------------------------------------------------------------------------
// What the protocol carries: 32 input and 32 output channels (a meter byte
// and an arming bit each), blocks of 2048 frames, lists of at most 256
// entries (their index is one byte), and track files of 24-bit samples.
inline constexpr int kMaxChannels = 32;
inline constexpr int kBlockFrames = 2048;
inline constexpr int kTrackSampleBytes = 3;
inline constexpr int kRecListEntries = 256;
inline constexpr int kRecEntryBytes = 128;
inline constexpr int kPlayListEntries = 256;
inline constexpr int kPlayEntryBytes = 256;
inline constexpr int kRecNameBytes = 128;
inline constexpr int kStatusBytes = 512;
inline constexpr int kCommandMaxBytes = 511;

// Ports: those the service listens on by default. On 127.0.0.1 only,
// kLocalPort: every status reply also goes to each client heard there within
// the last kLocalClientExpiryMs, and commands sent there are applied like the
// app's without changing whom kControlPort answers.
inline constexpr std::uint16_t kControlPort = 20333;
inline constexpr std::uint16_t kStreamPort = 20334;
inline constexpr std::uint16_t kLocalPort = 20335;
inline constexpr unsigned kLocalClientExpiryMs = 10000;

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

// The rules under which the service ignores a command (protocol/rules.h says
// what each looks at). Each command's row names its own.
enum class Rule {
    kAlways,                      // never ignored
    kNotWhileRecordingPlaysBack,  // the multitrack player holds the outputs
    kNotWhileOneInputMonitored,   // rec_listen has one input on both sides
    kNotWhileRecording,           // a recording runs, or is asked for
    kRecordingCanStart,           // none runs, an input is armed, no update runs
    kOutputsFree,                 // neither player holds the outputs, no recording
    kNothingRecordsOrPlays,       // no recording and no playback, run or asked for
};

struct CommandWord {
    const char* word;  // the word, or the literal before the first number
    CommandKind kind;
    const char* usage;  // how it is written, for help texts
    const char* help;   // what it does, for help texts and the page's tooltips
    Rule rule;          // when the service ignores it
};

// Every command, from command_words.def. The service's dispatcher has one
// handler per row, in this order (control/commands.cpp), and runs the one of
// the row findCommand finds.
inline constexpr CommandWord kCommands[] = {
#define QUORVEL_COMMAND(word, kind, usage, help, rule) \
    {word, CommandKind::kind, usage, help, Rule::rule},
#include "protocol/command_words.def"
#undef QUORVEL_COMMAND
};

// The command that text is, the first row it matches (no text matches two), or
// null when it matches none (it is ignored).
const CommandWord* findCommand(const char* text);

// ---------------------------------------------------------------------------
// Status reply: 512 bytes, little-endian numbers, single bytes the low 8 bits
// of their value (-1 as 0xFF). The offsets of its fields, and below them the
// layout as a table that the compiler checks: adding a field means a row
// there, a line in the reply builder (control/status_reply.cpp) and one in
// decodeStatus.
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
// The free space is measured once every kSpaceMeasureTurns turns of the
// service's housekeeping loop (one a second).
constexpr int kSpaceMeasureTurns = 11;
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

// Who writes a field: the builder for every reply, nobody (the bytes of the
// datagram being answered go out there), or the local status port's copy.
enum class Writer { kBuilder, kEcho, kLocalOnly };
struct StatusField {
    const char* name;
    std::size_t at;
    std::size_t size;
    Writer writer;
};
// The whole reply, in the order of its bytes. What no row names is not
// written by the builder either, and goes out as the buffer holds it.
inline constexpr StatusField kStatusLayout[] = {
    {"magic", kMagicAt, 1, Writer::kBuilder},
    {"echo", kEchoAt, 1, Writer::kEcho},
    {"armed", kArmedAt, kArmedSize, Writer::kBuilder},
    {"listen left", kListenLeftAt, 1, Writer::kBuilder},
    {"listen right", kListenRightAt, 1, Writer::kBuilder},
    {"play left", kPlayLeftAt, 1, Writer::kBuilder},
    {"play right", kPlayRightAt, 1, Writer::kBuilder},
    {"rec_listen", kRecListenAt, 1, Writer::kBuilder},
    {"rate", kRateAt, 4, Writer::kBuilder},
    {"playmode", kPlaymodeAt, 1, Writer::kBuilder},
    {"recmode", kRecmodeAt, 1, Writer::kBuilder},
    {"record meters", kRecMetersAt, kMeterCount, Writer::kBuilder},
    {"play meters", kPlayMetersAt, kMeterCount, Writer::kBuilder},
    {"samples lost", kSamplesLostAt, 1, Writer::kBuilder},
    {"update state", kUpdateStateAt, 1, Writer::kBuilder},
    {"free space", kLeftSpaceAt, 4, Writer::kBuilder},
    {"lost ms", kLocalLostMsAt, 4, Writer::kLocalOnly},
    {"playtime", kPlaytimeAt, 4, Writer::kBuilder},
    {"rectime", kRectimeAt, 4, Writer::kBuilder},
    {"playfilenumber", kPlayFileNumberAt, 1, Writer::kBuilder},
    {"recfilenumber", kRecFileNumberAt, 1, Writer::kBuilder},
    {"list counter", kListCounterAt, 1, Writer::kBuilder},
    {"record name", kRecNameAt, kRecNameSize, Writer::kBuilder},
    {"media entry", kPlayEntryAt, kPlayEntrySize, Writer::kBuilder},
};

// Every field within the reply, each after the one before without overlap.
constexpr bool layoutIsSound() {
    std::size_t end = 0;
    for (const StatusField& f : kStatusLayout) {
        if (f.size == 0 || f.at < end) return false;
        end = f.at + f.size;
    }
    return end <= kStatusSize;
}
static_assert(layoutIsSound());
static_assert(kPlayEntryAt + kPlayEntrySize == kStatusSize);
static_assert(kRecNameAt + kRecNameSize == kPlayEntryAt);

// Media list entry kinds.
constexpr std::uint8_t kKindDirectory = 0;
constexpr std::uint8_t kKindAudio = 1;  // length not yet measured
constexpr std::uint8_t kKindWav = 2;
constexpr std::uint8_t kKindMp3 = 3;
constexpr std::uint8_t kKindUnknown = '?';
// Whether an entry of kind carries its length: the length probe has measured it.
constexpr bool kindHasLength(std::uint8_t kind) {
    return kind == kKindWav || kind == kKindMp3;
}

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

// Whether the file player has a file open in playmode: playing it, or holding
// or seeking its cue point. The other codes are passing steps of the browser.
constexpr bool playerHasFile(int playmode) {
    return playmode >= kPlayPlaying && playmode <= kPlayCueing;
}

// A code with the name clients show for it, and the key the page reads it by.
struct CodeName {
    int code;
    const char* key;
    const char* name;
};
inline constexpr CodeName kRecmodeNames[] = {
    {kRecStopped, "stopped", "stopped"},
    {kRecPlaying, "playing", "playing"},
    {kRecRecording, "recording", "recording"},
};
inline constexpr CodeName kPlaymodeNames[] = {
    {kPlayIdle, "idle", "idle"},
    {kPlayPlaying, "playing", "playing"},
    {kPlayPlayingCued, "playingCued", "playing (cued)"},
    {kPlayCueFound, "cueFound", "cue point found"},
    {kPlayCueing, "cueing", "cueing"},
    {kPlayAdvance, "advance", "next entry"},
    {kPlayDirectory, "directory", "directory"},
    {kPlayOpenEntry, "opening", "opening"},
    {kPlayUp, "up", "up a folder"},
    {kPlayList, "listing", "listing"},
};
inline constexpr CodeName kKindNames[] = {
    {kKindDirectory, "folder", "folder"},
    {kKindAudio, "audio", "audio"},
    {kKindWav, "wav", "wav"},
    {kKindMp3, "mp3", "mp3"},
    {kKindUnknown, "other", "other"},
};

// The names of the tables above; "unknown" for a code they do not hold.
const char* playmodeName(int playmode);
const char* recmodeName(int recmode);
const char* kindName(std::uint8_t kind);

// Meter bytes: 1..127 are the top 8 bits of a peak of 256 or more (linear,
// kMeterFullScale is full scale: a peak within 0.07 dB of it, a clip), 0 a
// faint signal (a peak of 5 to 255), 255 silence (a peak of 4 or less).
// Values 128..254 do not occur.
constexpr std::uint8_t kMeterFaint = 0;
constexpr std::uint8_t kMeterSilent = 255;
constexpr std::uint8_t kMeterFullScale = 127;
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
// 'p' (start, or keep alive: the stream stops after kStreamKeepAliveBlocks
// blocks without one) or 's' (stop). Each stream datagram is one block: 2048
// frames of 16-bit stereo, little-endian, left first, at the rate of the
// status reply.
constexpr char kStreamStart = 'p';
constexpr char kStreamStop = 's';
constexpr int kStreamKeepAliveBlocks = 10;
constexpr std::size_t kStreamFrames = kBlockFrames;
constexpr std::size_t kStreamDatagramBytes = kStreamFrames * 4;

}  // namespace quorvel::protocol
