#pragma once

#include <dirent.h>

#include <string>

#include "common/context.h"

namespace quorvel {

// Bytes of the joined path of a list entry: the longest path (511 characters),
// the slash, the longest name (255) and the terminator.
constexpr int kFileNameBytes = 768;
// Bytes of the filters' joined path.
constexpr int kFilterPathBytes = 512;

// scandir filters over the directory that MediaBrowser::scan is reading on the
// calling thread. filter_dir: 1 for a subdirectory whose name does not begin
// with "."; filter_file: 1 for a ".wav" or ".mp3" name (case-sensitive) that is
// not a directory. Both follow symbolic links, and leave out entries that lead
// outside the media root or nowhere, that cannot be stat'ed or whose joined
// path would not fit their 512-byte buffer.
int filter_dir(const struct dirent* e);
int filter_file(const struct dirent* e);

// The media list of the file player: the visible subdirectories and the audio
// files of the current directory `path` below the media root. Runs on the file
// player thread; the status reply reads the list and the path meanwhile.
class MediaBrowser {
  public:
    explicit MediaBrowser(const Context& ctx);

    // Thread start: path is the root again and the list is empty.
    void reset();

    // The joined path "path/name" of entry `index` into filename. An index
    // outside the list names nothing: filename is empty.
    void entryPath(int index, char (&filename)[kFileNameBytes]) const;
    // Whether a joined path is a folder to enter: a directory within the
    // media root, symbolic links followed.
    bool isDirectory(const char* filename) const;

    // kPlayOpenEntry: enters the entry when it is a directory, else asks for it to
    // be played (or cued), unless the multitrack player holds the output.
    void openRequest(const char* filename, bool is_directory);
    // kPlayUp: one level up, never above the root.
    void listUp();
    // kPlayList: the paging starts over; the list is read by scan().
    void list();
    // Reads the current directory into the list: directories first, then
    // files, 256 entries at most.
    void scan();
    // playfilenumber stays within the list from above (an empty list gives -1).
    void clamp();

  private:
    // Reads `dir` with one filter, prints every name and stores those that fit
    // from entry `first` on. Returns the number stored, or -1 when the scan failed.
    int storeNames(const char* dir, int (*filter)(const struct dirent*), int first,
                   std::uint8_t kind);

    EngineState& s_;
    std::string root_;
};

}  // namespace quorvel
