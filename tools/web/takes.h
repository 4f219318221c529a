#pragma once

// The takes on the recording disk, as the page lists and hands them out: read
// by the companion itself from the track folder, read-only (the service's
// files are only ever opened for reading, and never followed through a link).
// A take is the set of track files whose names share one prefix,
// track_YYYY-MM-DD_HHMMSS_, one mono WAV file per recorded input (_01 to _32).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles.h"

namespace quorvel::web {

struct TakeTrack {
    int input = 0;     // counted from 1, as the name has it
    std::string file;  // the name in the track folder
    std::uint64_t bytes = 0;
};

struct Take {
    std::string prefix;  // "track_2024-01-31_123456_"
    std::string start;   // "2024-01-31 12:34:56", from the name
    std::uint32_t rate = 0;
    std::uint64_t frames = 0;       // of its longest track, as far as it is on the disk
    std::uint64_t bytes = 0;        // of all its tracks
    std::vector<TakeTrack> tracks;  // by input
};

// Whether s is a take's name prefix, track_YYYY-MM-DD_HHMMSS_.
bool isTakePrefix(std::string_view s);

// Whether name is a track file's name, track_YYYY-MM-DD_HHMMSS_NN.wav with NN
// from 01 to 32; input gets NN.
bool isTrackFileName(std::string_view name, int* input = nullptr);

// Every take in dir, the newest first: the regular files with track names
// (links and anything else are left out), each measured by its size on the
// disk (a take being recorded grows; a header cut short by a power cut may
// lag) and its rate from its header.
std::vector<Take> listTakes(const std::string& dir);

// {"t":"takes","takes":[...]}: the takes for the page, lengths in seconds.
std::string takesJson(const std::vector<Take>& takes);

// A download as the page asks for it: /takes/<track file>.wav or
// /takes/<prefix without its last _>.tar (the whole take as one archive).
struct DownloadRequest {
    bool archive = false;
    std::string name;  // the track file, or the take's prefix
};
// The download a request path names, when the name is well formed; whether
// the folder holds it is checked when it is opened.
bool parseDownload(std::string_view path, DownloadRequest& out);

// A download's bytes, produced piece by piece as the connection takes them:
// one track file as it is on the disk, or a take's tracks as a POSIX tar
// archive (ustar), each file's header before its bytes, streamed without a
// copy. The size is fixed when it is opened: a file that grows meanwhile is
// cut there, one that shrinks is padded with zeros.
class TakeDownload {
  public:
    // The download of req from dir, or null (with the reason) when dir holds
    // no such take or track file as a regular file.
    static std::unique_ptr<TakeDownload> open(const std::string& dir, const DownloadRequest& req,
                                              std::string& error);

    std::uint64_t size() const { return size_; }
    const std::string& fileName() const { return file_name_; }
    const char* contentType() const { return archive_ ? "application/x-tar" : "audio/wav"; }
    bool done() const { return produced_ == size_; }
    // The next bytes, up to cap; 0 once done.
    std::size_t read(std::uint8_t* buf, std::size_t cap);

  private:
    struct Part {
        std::string header;  // the tar header (empty for a plain file)
        UniqueFd fd;
        std::uint64_t bytes = 0;    // of the file taken into the download
        std::uint64_t padding = 0;  // zeros after it, to a whole tar block
    };
    std::vector<Part> parts_;
    std::size_t part_ = 0;
    std::uint64_t at_ = 0;  // within the current part: header, bytes, padding
    std::uint64_t size_ = 0;
    std::uint64_t produced_ = 0;
    std::string file_name_;
    bool archive_ = false;
};

// The 512-byte ustar header of a regular file of size bytes, mode 0644.
std::string tarHeader(const std::string& name, std::uint64_t size, long mtime);

}  // namespace quorvel::web
