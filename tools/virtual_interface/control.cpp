/*
 * Parses the settings of the virtual interface and answers questions from small files in a control
 * directory. The parsers refuse malformed or out-of-range text as a whole instead of correcting
 * it. ControlDir looks for a file named with the stream's prefix first and then for one shared by
 * all streams, so one stream can be steered by itself. Files are looked up anew at each call, so a
 * change takes effect while a stream runs; when active() is false, the answers are those of a
 * directory without files.
 */
#include "control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace quorvel::vif {

namespace {

// Control files hold a word or a short list; anything longer is not one of ours.
constexpr std::size_t kMaxControlBytes = 4096;

std::string trim(const std::string& text) {
    const char* ws = " \t\r\n";
    const auto first = text.find_first_not_of(ws);
    // For text of blanks alone, substr would throw on npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

std::optional<std::string> readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No value means the file could not be opened; an empty file gives an empty string, which
    // callers treat as present.
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the text like the end of the file, keeping what was read so far.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounds the memory a huge or endless file can take.
        if (text.size() > kMaxControlBytes) break;
    }
    ::close(fd);
    return text;
}

// A whole decimal number in [min, max]; strtoul alone would take "-1", "12abc" or "0x10".
std::optional<unsigned long> parseUnsigned(const std::string& word, unsigned long min,
                                           unsigned long max) {
    // Nine digits are at most 999999999, which fits even a 32-bit unsigned long, so strtoul cannot
    // overflow.
    if (word.empty() || word.size() > 9) return std::nullopt;
    if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long value = std::strtoul(word.c_str(), nullptr, 10);
    if (value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<unsigned> parseChannels(const std::string& text) {
    const auto value = parseUnsigned(trim(text), 1, kMaxChannels);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

std::optional<std::vector<unsigned>> parseRates(const std::string& text) {
    std::vector<unsigned> rates;
    std::string rest = text;
    for (char& c : rest) {
        // With all separators turned into blanks, "44100, 48000" and one rate per line read the
        // same, and repeated separators do no harm.
        if (c == ',' || c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const auto start = rest.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        auto end = rest.find(' ', start);
        if (end == std::string::npos) end = rest.size();
        const auto rate = parseUnsigned(rest.substr(start, end - start), kMinRate, kMaxRate);
        // One bad word refuses the whole list, so a typing error does not quietly drop a rate.
        if (!rate) return std::nullopt;
        rates.push_back(static_cast<unsigned>(*rate));
        pos = end;
    }
    std::sort(rates.begin(), rates.end());
    // unique removes equal neighbours only, hence the sort before it. The count is checked
    // afterwards, so repeated rates do not use up kMaxRates.
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    if (rates.empty() || rates.size() > kMaxRates) return std::nullopt;
    return rates;
}

std::optional<double> parseSpeed(const std::string& text) {
    const std::string word = trim(text);
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod stops at the first character it cannot use; comparing end with the end of the word
    // turns away "2x".
    const double value = std::strtod(word.c_str(), &end);
    // The negated comparisons also turn away NaN.
    if (end != word.c_str() + word.size() || !(value >= kMinSpeed) || !(value <= kMaxSpeed))
        return std::nullopt;
    return value;
}

std::optional<SourceChoice> parseSource(const std::string& text) {
    const std::string word = trim(text);
    if (word == "pattern") return SourceChoice{SourceChoice::Kind::Pattern, {}};
    if (word == "sine") return SourceChoice{SourceChoice::Kind::Sine, {}};
    // rfind from position 0 tests the start of the word alone. A bare "file:" is refused, and
    // blanks inside the path are kept.
    if (word.rfind("file:", 0) == 0 && word.size() > 5)
        return SourceChoice{SourceChoice::Kind::File, word.substr(5)};
    return std::nullopt;
}

int parseFailError(const std::string& text) {
    // Any other content, an empty file included, means -EIO.
    return trim(text) == "ENODEV" ? -ENODEV : -EIO;
}

ControlDir::ControlDir(std::string dir, const char* stream_prefix)
    : dir_(std::move(dir)), prefix_(stream_prefix) {
    if (dir_.empty()) return;
    const auto paths = [this](std::string(&out)[2], const char* name) {
        // Slot 0 is the stream's own file and slot 1 the shared one; the methods below rely on
        // this order.
        out[0] = dir_ + "/" + prefix_ + "." + name;
        out[1] = dir_ + "/" + name;
    };
    paths(absent_, "absent");
    paths(fail_, "fail");
    paths(xrun_, "xrun");
}

std::optional<std::string> ControlDir::read(const char* name) const {
    if (!active()) return std::nullopt;
    // An empty file of the stream's own still hides the shared one.
    if (auto text = readSmallFile(dir_ + "/" + prefix_ + "." + name)) return text;
    return readSmallFile(dir_ + "/" + name);
}

bool ControlDir::absent() const {
    if (!active()) return false;
    // Existence is enough; the content is not read.
    return ::access(absent_[0].c_str(), F_OK) == 0 || ::access(absent_[1].c_str(), F_OK) == 0;
}

int ControlDir::failError() const {
    if (!active()) return 0;
    // The first file that can be opened decides, and without one there is no error to report.
    for (const auto& path : fail_) {
        if (auto text = readSmallFile(path)) return parseFailError(*text);
    }
    return 0;
}

bool ControlDir::takeXrun() const {
    if (!active()) return false;
    // unlink tests for the file and uses it up in one step, so each file yields one xrun. If both
    // exist, the stream's own goes first and the shared one is left for a later call.
    return ::unlink(xrun_[0].c_str()) == 0 || ::unlink(xrun_[1].c_str()) == 0;
}

}  // namespace quorvel::vif
