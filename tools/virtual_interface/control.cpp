/*
 * Turns the text of small control files into checked settings and probes the fault files for one
 * stream. File contents are cut by trim or words and then parsed, with whole numbers going through
 * parseUnsigned; most parsers answer nothing for bad text, which lets the caller try its next
 * source. ControlDir tries the stream's own file before the shared one. Its storm counters are
 * changed without a lock, so calls to takeStormXrun on one object must not overlap.
 */
#include "control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace quorvel::vif {

namespace {

// Control files hold a word or a short list; anything longer is not one of ours.
constexpr std::size_t kMaxControlBytes = 4096;

std::string trim(const std::string& text) {
    const char* ws = " \t\r\n";
    const auto first = text.find_first_not_of(ws);
    // Blank text has to leave here: substr throws when its start is npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

std::int64_t nanoseconds(const timespec& t) {
    // Widening the seconds first keeps the product in 64 bits whatever the size of time_t.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A control file's contents and its modification time (CLOCK_REALTIME), read once it
// is open so the two belong together.
std::optional<std::string> readSmallFile(const std::string& path,
                                         std::int64_t* modified_ns = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (modified_ns != nullptr) {
        // If fstat fails the time becomes 0, the epoch, so a timed fault counts as long expired.
        struct stat st {};
        *modified_ns = ::fstat(fd, &st) == 0 ? nanoseconds(st.st_mtim) : 0;
    }
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so only a failed open gives nullopt; an
        // empty file gives an empty string.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size is tested after each append, so the text can reach 4096 + 512 = 4608 bytes
        // before reading stops.
        if (text.size() > kMaxControlBytes) break;
    }
    ::close(fd);
    return text;
}

// A whole decimal number in [min, max]; strtoul alone would take "-1", "12abc" or "0x10".
std::optional<unsigned long> parseUnsigned(const std::string& word, unsigned long min,
                                           unsigned long max) {
    // Nine digits reach at most 999999999, which fits a 32-bit unsigned long, so strtoul cannot
    // overflow. Leading zeros count towards the nine.
    if (word.empty() || word.size() > 9) return std::nullopt;
    if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long value = std::strtoul(word.c_str(), nullptr, 10);
    if (value < min || value > max) return std::nullopt;
    return value;
}

// File modification times are on the wall clock, so ages must be taken from it too, not from the
// monotonic clock.
std::int64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// The words of a control file: separated by blanks, commas or lines.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The added blank flushes the last word. Runs of separators yield no empty words:
    // "access,,format" gives two.
    for (const char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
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
        if (c == ',' || c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const auto start = rest.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        auto end = rest.find(' ', start);
        if (end == std::string::npos) end = rest.size();
        const auto rate = parseUnsigned(rest.substr(start, end - start), kMinRate, kMaxRate);
        // One bad word rejects the whole list rather than being skipped.
        if (!rate) return std::nullopt;
        rates.push_back(static_cast<unsigned>(*rate));
        pos = end;
    }
    // unique drops only neighbouring repeats, so the sort must come first: "48000,44100 48000"
    // becomes 44100, 48000. The size limit below therefore counts distinct rates.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    if (rates.empty() || rates.size() > kMaxRates) return std::nullopt;
    return rates;
}

std::optional<double> parseSpeed(const std::string& text) {
    const std::string word = trim(text);
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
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
    // Demands at least one character after the prefix. Whether the path exists is not checked
    // here.
    if (word.rfind("file:", 0) == 0 && word.size() > 5)
        return SourceChoice{SourceChoice::Kind::File, word.substr(5)};
    return std::nullopt;
}

int parseFailError(const std::string& text) {
    return trim(text) == "ENODEV" ? -ENODEV : -EIO;
}

// Empty text is valid and means no refusals, so an empty control file overrides a configured list.
// One unknown word rejects all the others.
std::optional<Refusals> parseRefusals(const std::string& text) {
    Refusals r;
    for (const std::string& word : words(text)) {
        if (word == "access")
            r.access = true;
        else if (word == "format")
            r.format = true;
        else if (word == "buffer")
            r.buffer = true;
        else if (word == "periods")
            r.periods = true;
        else if (word == "hw_params")
            r.hw_params = true;
        else
            return std::nullopt;
    }
    return r;
}

std::string refusalNames(const Refusals& r) {
    std::string names;
    const std::pair<bool, const char*> all[] = {{r.access, "access"},
                                                {r.format, "format"},
                                                {r.buffer, "buffer"},
                                                {r.periods, "periods"},
                                                {r.hw_params, "hw_params"}};
    for (const auto& [on, name] : all)
        if (on) names += (names.empty() ? "" : ",") + std::string(name);
    return names.empty() ? "-" : names;
}

std::optional<unsigned> parsePeriods(const std::string& text) {
    const auto value = parseUnsigned(trim(text), kMinPeriods, kMaxPeriods);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

// No text yields Kind::Any; that comes only from a default PeriodChoice. A fixed size need not be
// a power of two.
std::optional<PeriodChoice> parsePeriod(const std::string& text) {
    const std::string word = trim(text);
    if (word == "pow2") return PeriodChoice{PeriodChoice::Kind::PowersOfTwo, 0};
    const auto frames = parseUnsigned(word, kMinPeriodFrames, kMaxPeriodFrames);
    if (!frames) return std::nullopt;
    return PeriodChoice{PeriodChoice::Kind::Fixed, static_cast<unsigned>(*frames)};
}

std::string periodName(const PeriodChoice& p) {
    switch (p.kind) {
        case PeriodChoice::Kind::PowersOfTwo:
            return "pow2";
        case PeriodChoice::Kind::Fixed:
            return std::to_string(p.frames);
        case PeriodChoice::Kind::Any:
            break;
    }
    return "any";
}

// Takes exactly two words: "1000 5000" means every second for five seconds. An interval as long as
// the duration, or longer, is accepted but never produces an xrun.
std::optional<Storm> parseStorm(const std::string& text) {
    const std::vector<std::string> w = words(text);
    if (w.size() != 2) return std::nullopt;
    const auto every = parseMillis(w[0]);
    const auto lasting = parseMillis(w[1]);
    if (!every || !lasting) return std::nullopt;
    return Storm{*every, *lasting};
}

std::optional<unsigned> parseMillis(const std::string& text) {
    // The lower bound of 1 also protects takeStormXrun, which divides by the interval.
    const auto value = parseUnsigned(trim(text), 1, 86400000);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

ControlDir::ControlDir(std::string dir, const char* stream_prefix)
    : dir_(std::move(dir)), prefix_(stream_prefix) {
    if (dir_.empty()) return;
    // Slot 0 is the stream's own file and slot 1 the shared one; the probes rely on that order.
    // For "capture" and "xrun" the names are "capture.xrun" and "xrun".
    const auto paths = [this](std::string(&out)[2], const char* name) {
        out[0] = dir_ + "/" + prefix_ + "." + name;
        out[1] = dir_ + "/" + name;
    };
    paths(absent_, "absent");
    paths(unplug_, "unplug");
    paths(fail_, "fail");
    paths(xrun_, "xrun");
    paths(storm_, "xrun_storm");
}

std::optional<std::string> ControlDir::read(const char* name) const {
    if (!active()) return std::nullopt;
    // An empty stream file still counts as found and hides the shared one.
    if (auto text = readSmallFile(dir_ + "/" + prefix_ + "." + name)) return text;
    return readSmallFile(dir_ + "/" + name);
}

const char* ControlDir::absence() const {
    if (!active()) return nullptr;
    if (::access(absent_[0].c_str(), F_OK) == 0 || ::access(absent_[1].c_str(), F_OK) == 0)
        return "absent";
    // The first unplug file that opens decides alone: once the stream's own has expired or fails
    // to parse, a shared one still running is not consulted.
    for (const auto& path : unplug_) {
        std::int64_t since = 0;
        const auto text = readSmallFile(path, &since);
        if (!text) continue;
        const auto ms = parseMillis(*text);
        // The cast matters, since 5000 ms times 1000000 would overflow 32 bits.
        if (ms && realtimeNs() < since + static_cast<std::int64_t>(*ms) * 1000000) return "unplug";
        return nullptr;
    }
    return nullptr;
}

int ControlDir::failError() const {
    if (!active()) return 0;
    // The file is left in place, so the failure repeats at every probe until someone removes it.
    for (const auto& path : fail_) {
        if (auto text = readSmallFile(path)) return parseFailError(*text);
    }
    return 0;
}

bool ControlDir::takeXrun() const {
    if (!active()) return false;
    // The || stops at the first success, so one call removes at most one file. With both present,
    // the shared one stays for a later call by either stream.
    return ::unlink(xrun_[0].c_str()) == 0 || ::unlink(xrun_[1].c_str()) == 0;
}

bool ControlDir::takeStormXrun() {
    if (!active()) return false;
    for (const auto& path : storm_) {
        std::int64_t started = 0;
        const auto text = readSmallFile(path, &started);
        if (!text) continue;
        const auto storm = parseStorm(*text);
        if (!storm) return false;
        // The modification time identifies a storm, so rewriting or touching the file starts a new
        // one with nothing taken.
        if (started != storm_started_ns_) {
            storm_started_ns_ = started;
            storm_taken_ = 0;
        }
        const std::int64_t elapsed = realtimeNs() - started;
        if (elapsed >= static_cast<std::int64_t>(storm->for_ms) * 1000000) return false;
        // Counts the whole intervals passed: with "1000 5000", 3200 ms after the start gives 3. A
        // file time in the future gives zero or less, which the next line turns away.
        const std::int64_t due = elapsed / (static_cast<std::int64_t>(storm->every_ms) * 1000000);
        if (due < 1 || due <= storm_taken_) return false;
        // Jumping straight to the due count merges missed intervals: if 1 was taken last and 3 are
        // due, this call delivers one xrun, not two.
        storm_taken_ = due;
        return true;
    }
    return false;
}

}  // namespace quorvel::vif
