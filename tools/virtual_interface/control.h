#pragma once

// The control directory of the virtual interface: small files a test creates, changes and
// removes to steer the device while a client has it open. Every name is looked up first
// with the stream's prefix ("capture." or "playback."), then bare, which applies to both
// streams; see README.md for the list.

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
    bool absent() const;
    // The error of a failed device (negative), or 0.
    int failError() const;
    // Removes the one-shot xrun file; true when this call removed one. Removing is what
    // delivers it, so two streams never both take the same file.
    bool takeXrun() const;

  private:
    std::string dir_;
    std::string absent_[2];
    std::string fail_[2];
    std::string xrun_[2];
    std::string prefix_;
};

}  // namespace quorvel::vif
