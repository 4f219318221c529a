/*
 * Turns a folder of WAV track files into a list of takes, into JSON for the page, and into byte
 * streams for download. Listing and downloading share one path: trackFiles() picks names by their
 * fixed shape, then openTrack() opens each one relative to the same directory descriptor and
 * reports its size. A request path goes through parseDownload() first, and TakeDownload::open()
 * then compares the result with the names found in the folder. Opening fixes the parts and the
 * total size; read() then walks those parts in order, keeping its place between calls in part_ and
 * at_.
 */
#include "takes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "protocol/json.h"
#include "protocol/protocol.h"
#include "protocol/wav.h"

namespace quorvel::web {

namespace {

// track_YYYY-MM-DD_HHMMSS_ : the prefix; then NN.wav.
constexpr std::string_view kTrack = "track_";
// 6 for "track_", 10 for the date, 1 for '_', 6 for the time and 1 for the last '_'.
constexpr std::size_t kPrefixChars = 24;
constexpr std::size_t kNameChars = kPrefixChars + 6;
constexpr std::uint64_t kTarBlock = 512;

// Does not check the length: the caller must know that s holds at least from + n characters.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Whether s is a take's prefix, track_YYYY-MM-DD_HHMMSS_.
bool isPrefix(std::string_view s) {
    // The size test has to come first, since the fixed indexes after it rely on it. Only the shape
    // is checked, not the calendar: month 99 passes.
    return s.size() == kPrefixChars && s.substr(0, kTrack.size()) == kTrack && digits(s, 6, 4) &&
           s[10] == '-' && digits(s, 11, 2) && s[13] == '-' && digits(s, 14, 2) && s[16] == '_' &&
           digits(s, 17, 6) && s[23] == '_';
}

// A track file opened for reading, never through a link, and only when it is
// a regular file: its descriptor and size.
UniqueFd openTrack(int dir_fd, const std::string& name, std::uint64_t& size, long* mtime) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that bears a track's name. The type is then
    // checked on the open descriptor, not on the path, so the file checked is the file that gets
    // read.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    size = static_cast<std::uint64_t>(st.st_size);
    if (mtime != nullptr) *mtime = static_cast<long>(st.st_mtime);
    return fd;
}

// The track files of dir, by name.
std::vector<std::string> trackFiles(int dir_fd) {
    std::vector<std::string> names;
    // fdopendir() takes over the descriptor it is given and closedir() closes it, so it gets a
    // duplicate and the caller's stays open. The two share one directory position, so a second
    // listing through the same dir_fd would start where the first ended; callers open the folder
    // anew for each listing.
    const int copy = ::dup(dir_fd);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(d))
        if (isTrackFileName(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir() promises no order. Names of one take differ only in NN, so sorting puts its tracks
    // in input order.
    std::sort(names.begin(), names.end());
    return names;
}

UniqueFd openDir(const std::string& dir) {
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void octal(char* field, std::size_t width, std::uint64_t value) {
    // width - 1 digits and a terminating NUL, as ustar writes them (a track
    // file is far below the 8 GiB that 11 digits hold).
    char digits_text[32];
    const int n =
        std::snprintf(digits_text, sizeof digits_text, "%0*llo", static_cast<int>(width - 1),
                      static_cast<unsigned long long>(value));
    // Copies the last width - 1 digits. With width 12, a value of 1000 becomes 00000001750.
    std::memcpy(field, digits_text + (n - static_cast<int>(width - 1)), width - 1);
    field[width - 1] = '\0';
}

}  // namespace

bool isTakePrefix(std::string_view s) {
    return isPrefix(s);
}

// input is written only when the whole name is accepted.
bool isTrackFileName(std::string_view name, int* input) {
    if (name.size() != kNameChars || !isPrefix(name.substr(0, kPrefixChars)) ||
        !digits(name, kPrefixChars, 2) || name.substr(kPrefixChars + 2) != ".wav")
        return false;
    const int n = (name[kPrefixChars] - '0') * 10 + (name[kPrefixChars + 1] - '0');
    if (n < 1 || n > 32) return false;
    if (input != nullptr) *input = n;
    return true;
}

std::vector<Take> listTakes(const std::string& dir) {
    std::vector<Take> takes;
    const UniqueFd dir_fd = openDir(dir);
    if (!dir_fd) return takes;
    // Every field of the prefix has a fixed width with the largest unit first, so descending text
    // order is descending time order.
    std::map<std::string, Take, std::greater<>> by_prefix;  // the newest first
    for (const std::string& name : trackFiles(dir_fd.get())) {
        TakeTrack track;
        if (!isTrackFileName(name, &track.input)) continue;
        // A file that vanished after the listing, or is not a regular one, is left out without
        // failing the rest.
        const UniqueFd fd = openTrack(dir_fd.get(), name, track.bytes, nullptr);
        if (!fd) continue;
        track.file = name;
        std::array<std::uint8_t, kWavHeaderBytes> header;
        const WavFields fields = parseWavFields(header.data(), readWavHeader(fd.get(), header));
        Take& take = by_prefix[name.substr(0, kPrefixChars)];
        // The first track that yields a rate other than 0 sets it for the take; it stays 0 if none
        // does.
        if (take.rate == 0) take.rate = fields.sample_rate.value_or(0);
        // Counted from the size on the disk, not from the header's own length. The comparison
        // keeps the unsigned subtraction from wrapping when the file is shorter than its header.
        const std::uint64_t frames =
            track.bytes > kWavDataAt ? (track.bytes - kWavDataAt) / protocol::kTrackSampleBytes : 0;
        take.frames = std::max(take.frames, frames);
        take.bytes += track.bytes;
        take.tracks.push_back(std::move(track));
    }
    for (auto& [prefix, take] : by_prefix) {
        take.prefix = prefix;
        // track_YYYY-MM-DD_HHMMSS_ -> YYYY-MM-DD hh:mm:ss
        take.start = prefix.substr(6, 10) + " " + prefix.substr(17, 2) + ":" +
                     prefix.substr(19, 2) + ":" + prefix.substr(21, 2);
        takes.push_back(std::move(take));
    }
    return takes;
}

std::string takesJson(const std::vector<Take>& takes) {
    protocol::JsonWriter w;
    w.beginObject().field("t", "takes").key("takes").beginArray();
    for (const Take& t : takes) {
        // The length is frames divided by rate, so 480000 frames at 48000 give 10 seconds; an
        // unknown rate gives 0 instead of a division by zero.
        w.beginObject()
            .field("name", t.prefix)
            .field("start", t.start)
            .field(
                "seconds",
                protocol::JsonFixed{t.rate > 0 ? static_cast<double>(t.frames) / t.rate : 0.0, 3})
            .field("rate", t.rate)
            .field("bytes", t.bytes)
            .field("archive", t.prefix.substr(0, kPrefixChars - 1) + ".tar")
            .key("tracks")
            .beginArray();
        for (const TakeTrack& track : t.tracks)
            w.beginObject()
                .field("input", track.input)
                .field("file", track.file)
                .field("bytes", track.bytes)
                .end();
        // Closes the tracks array, then the take's object.
        w.end().end();
    }
    w.end().end();
    return w.text();
}

bool parseDownload(std::string_view path, DownloadRequest& out) {
    constexpr std::string_view kAt = "/takes/";
    if (path.substr(0, kAt.size()) != kAt) return false;
    const std::string_view name = path.substr(kAt.size());
    if (isTrackFileName(name)) {
        out = {false, std::string(name)};
        return true;
    }
    // The prefix without its last '_', and ".tar".
    if (name.size() == kPrefixChars + 3 && name.substr(kPrefixChars - 1) == ".tar") {
        // Puts back the '_' that the archive's name drops, so that isPrefix() can check the full
        // form and open() can match it against file names.
        const std::string prefix = std::string(name.substr(0, kPrefixChars - 1)) + "_";
        if (!isPrefix(prefix)) return false;
        out = {true, prefix};
        return true;
    }
    return false;
}

std::string tarHeader(const std::string& name, std::uint64_t size, long mtime) {
    // Starts zeroed, so fields not set below stay empty and short texts are padded with NULs.
    char h[kTarBlock] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    octal(h + 100, 8, 0644);   // mode
    octal(h + 108, 8, 0);      // uid
    octal(h + 116, 8, 0);      // gid
    octal(h + 124, 12, size);  // size
    // A time before 1970 is written as 0, as a negative value would turn into a huge unsigned one.
    octal(h + 136, 12, static_cast<std::uint64_t>(mtime > 0 ? mtime : 0));
    h[156] = '0';  // a regular file
    std::memcpy(h + 257, "ustar", 6);
    std::copy_n("00", 2, h + 263);
    std::snprintf(h + 265, 32, "root");
    std::snprintf(h + 297, 32, "root");
    // The checksum counts its own field as blanks.
    std::memset(h + 148, ' ', 8);
    // Must follow all the other fields, since any later change to them would make the sum wrong.
    // The sum is at most 512 * 255 = 130560, which is 377000 in octal and fits the six digits.
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

std::unique_ptr<TakeDownload> TakeDownload::open(const std::string& dir, const DownloadRequest& req,
                                                 std::string& error) {
    const UniqueFd dir_fd = openDir(dir);
    if (!dir_fd) {
        error = "the track folder cannot be read";
        return nullptr;
    }
    auto d = std::unique_ptr<TakeDownload>(new TakeDownload());
    d->archive_ = req.archive;
    // Only what the folder lists, by its own names.
    for (const std::string& name : trackFiles(dir_fd.get())) {
        // An archive takes each file whose name starts with the prefix; a single download needs
        // the whole name to be equal.
        const bool wanted =
            req.archive ? name.compare(0, req.name.size(), req.name) == 0 : name == req.name;
        if (!wanted) continue;
        Part part;
        long mtime = 0;
        part.fd = openTrack(dir_fd.get(), name, part.bytes, &mtime);
        if (!part.fd) continue;
        if (req.archive) {
            part.header = tarHeader(name, part.bytes, mtime);
            // 1000 bytes leave 488 in the last block, so 24 zeros follow. The outer modulo turns
            // 512 into 0 when the size is already a multiple of 512.
            part.padding = (kTarBlock - part.bytes % kTarBlock) % kTarBlock;
        }
        // Has to count exactly what read() will produce, because done() compares the two totals.
        d->size_ += part.header.size() + part.bytes + part.padding;
        d->parts_.push_back(std::move(part));
    }
    // Tested before the closing part is added; after that the list would never be empty for an
    // archive.
    if (d->parts_.empty()) {
        error = req.archive ? "no such take" : "no such track file";
        return nullptr;
    }
    if (req.archive) {
        // The end of the archive: two blocks of zeros.
        Part end;
        // This part has no file and no bytes, so read() goes straight to its padding and never
        // touches the descriptor.
        end.padding = 2 * kTarBlock;
        d->size_ += end.padding;
        d->parts_.push_back(std::move(end));
        d->file_name_ = req.name.substr(0, kPrefixChars - 1) + ".tar";
    } else {
        d->file_name_ = req.name;
    }
    return d;
}

std::size_t TakeDownload::read(std::uint8_t* buf, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && part_ < parts_.size()) {
        // at_ runs through header, file bytes and padding as one range, and each pass copies from
        // the section it falls in. The loop crosses sections and parts until buf is full, so a
        // result below cap means the download has ended.
        Part& p = parts_[part_];
        const std::uint64_t header = p.header.size();
        const std::uint64_t room = cap - n;
        if (at_ < header) {
            const std::size_t k = static_cast<std::size_t>(std::min(header - at_, room));
            std::memcpy(buf + n, p.header.data() + at_, k);
            n += k;
            at_ += k;
        } else if (at_ < header + p.bytes) {
            const std::uint64_t offset = at_ - header;
            const std::size_t want = static_cast<std::size_t>(std::min(p.bytes - offset, room));
            ssize_t got = ::pread(p.fd.get(), buf + n, want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            // A file that shrank since it was opened: zeros in place of what is gone.
            if (got <= 0) {
                // Any other read error ends up here too. The full count is still delivered, so the
                // total stays equal to size().
                std::memset(buf + n, 0, want);
                got = static_cast<ssize_t>(want);
            }
            n += static_cast<std::size_t>(got);
            at_ += static_cast<std::uint64_t>(got);
        } else if (at_ < header + p.bytes + p.padding) {
            const std::size_t k =
                static_cast<std::size_t>(std::min(header + p.bytes + p.padding - at_, room));
            std::memset(buf + n, 0, k);
            n += k;
            at_ += k;
        } else {
            // Closes each file once it has been passed, instead of holding all of a take's files
            // open until the download is destroyed.
            p.fd.reset();
            ++part_;
            at_ = 0;
        }
    }
    produced_ += n;
    return n;
}

}  // namespace quorvel::web
