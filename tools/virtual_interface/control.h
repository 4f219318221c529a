#pragma once

// The control directory of the virtual interface: small files a test creates, changes and
// removes to steer the device while a client has it open. Every name is looked up first
// with the stream's prefix ("capture." or "playback."), then bare, which applies to both
// streams; see README.md for the list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::vif {

// What a capture stream delivers.
struct SourceChoice {
    enum class Kind { Pattern, Sine, File };
    Kind kind = Kind::Pattern;
    std::string path;  // Kind::File only
};

inline constexpr unsigned kDefaultChannels = 32;
inline constexpr unsigned kMaxChannels = 256;
inline constexpr unsigned kMinRate = 1000;
inline constexpr unsigned kMaxRate = 768000;
inline constexpr unsigned kMaxRates = 16;
inline constexpr double kMinSpeed = 1.0;
inline constexpr double kMaxSpeed = 1000.0;

// Parsers for the contents of control files and configuration strings. Each takes the
// text as written (surrounding white space allowed) and returns nothing when it is not
// a valid value, so the caller can report it and fall back.
std::optional<unsigned> parseChannels(const std::string& text);
std::optional<std::vector<unsigned>> parseRates(const std::string& text);  // sorted, unique
std::optional<double> parseSpeed(const std::string& text);
std::optional<SourceChoice> parseSource(const std::string& text);
// The error a failed device returns: -ENODEV for "ENODEV", -EIO for anything else (an
// empty file, "EIO").
int parseFailError(const std::string& text);

// Settings the device refuses to a client that asks for the service's values: only
// non-interleaved access, only S24_3LE, buffers of at most 4096 frames, exactly 2 periods,
// or the install of the parameters itself. Words separated by blanks, commas or lines.
struct Refusals {
    bool access = false, format = false, buffer = false, periods = false, hw_params = false;
    bool any() const { return access || format || buffer || periods || hw_params; }
};
std::optional<Refusals> parseRefusals(const std::string& text);
std::string refusalNames(const Refusals& r);  // "-" for none

inline constexpr unsigned kMinPeriods = 2;
inline constexpr unsigned kMaxPeriods = 1024;
inline constexpr unsigned kMinPeriodFrames = 16;
inline constexpr unsigned kMaxPeriodFrames = 1u << 17;
// The periods of a buffer: exactly that many.
std::optional<unsigned> parsePeriods(const std::string& text);

// The period sizes on offer: any in range, powers of two only ("pow2"), or one size.
struct PeriodChoice {
    enum class Kind { Any, PowersOfTwo, Fixed };
    Kind kind = Kind::Any;
    unsigned frames = 0;  // Kind::Fixed
};
std::optional<PeriodChoice> parsePeriod(const std::string& text);
std::string periodName(const PeriodChoice& p);

// An xrun storm: one xrun every `every_ms`, for `for_ms`, counted from the control
// file's modification time ("EVERY_MS FOR_MS").
struct Storm {
    unsigned every_ms = 0, for_ms = 0;
};
std::optional<Storm> parseStorm(const std::string& text);
// A duration in milliseconds, 1 ms to a day.
std::optional<unsigned> parseMillis(const std::string& text);

class ControlDir {
  public:
    // An empty dir means there is none: nothing is present, nothing can be read.
    ControlDir(std::string dir, const char* stream_prefix);

    bool active() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }

    // The contents of the first of "<stream>.<name>", "<name>" that exists.
    std::optional<std::string> read(const char* name) const;

    // The fault probes run at every transfer, so their paths are built once here and each
    // probe is one system call when the fault is not set.
    bool absent() const { return absence() != nullptr; }
    // Why the device is not there: "absent" (the file exists), "unplug" (an unplug file
    // whose time has not run out yet), or null.
    const char* absence() const;
    // The error of a failed device (negative), or 0.
    int failError() const;
    // Removes the one-shot xrun file; true when this call removed one. Removing is what
    // delivers it, so two streams never both take the same file.
    bool takeXrun() const;
    // True when an xrun storm has one due for this stream that it has not taken yet. Each
    // stream takes every xrun of a storm.
    bool takeStormXrun();

  private:
    std::string dir_;
    std::string absent_[2];
    std::string unplug_[2];
    std::string fail_[2];
    std::string xrun_[2];
    std::string storm_[2];
    std::string prefix_;
    // The storm this stream takes (by the file's time) and the last of its xruns taken.
    std::int64_t storm_started_ns_ = -1;
    std::int64_t storm_taken_ = 0;
};

}  // namespace quorvel::vif
