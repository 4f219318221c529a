#include "fileplayer/media_browser.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/handles.h"
#include "common/media_file.h"
#include "protocol/journal.h"
#include "protocol/protocol.h"
#include "protocol/strings.h"

namespace quorvel {

namespace {

// scandir hands its filter nothing but the directory entry, so the directory
// being scanned is kept per thread for the filters. Only MediaBrowser::scan
// sets it, around its two scandir calls.
struct ScanFolder {
    const char* path;
    const std::string* root;
    bool within_root;  // the folder itself leads to a place within the media root
};
thread_local const ScanFolder* t_scan = nullptr;

// stat of where "dir/name" leads; false when that fails, would not fit or lies
// outside the media root. An entry that is no link lies where its folder does;
// only a link is followed and resolved.
bool statEntry(const struct dirent* e, struct stat& st) {
    if (t_scan == nullptr || !t_scan->within_root) return false;
    char joined[kFilterPathBytes];
    const int n = std::snprintf(joined, sizeof joined, "%s/%s", t_scan->path, e->d_name);
    if (n < 0 || n >= static_cast<int>(sizeof joined)) return false;
    if (::lstat(joined, &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    char real[PATH_MAX];
    return resolveInMedia(*t_scan->root, joined, real) && ::stat(real, &st) == 0;
}

}  // namespace

int filter_dir(const struct dirent* e) {
    struct stat st;
    if (!statEntry(e, st)) return 0;
    return S_ISDIR(st.st_mode) && e->d_name[0] != '.' ? 1 : 0;
}

int filter_file(const struct dirent* e) {
    const bool audio = endsWith(e->d_name, ".wav") || endsWith(e->d_name, ".mp3");
    if (!audio) return 0;
    struct stat st;
    if (!statEntry(e, st)) return 0;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

MediaBrowser::MediaBrowser(const Context& ctx) : s_(ctx.state), root_(ctx.settings.media_root) {}

void MediaBrowser::reset() {
    s_.path.writeString(0, kPathBytes, root_.c_str());
    s_.playlistlength.store(0);
}

bool MediaBrowser::isDirectory(const char* filename) const {
    char real[PATH_MAX];
    struct stat st;
    return filename[0] != '\0' && resolveInMedia(root_, filename, real) && ::stat(real, &st) == 0 &&
           S_ISDIR(st.st_mode);
}

void MediaBrowser::entryPath(int index, char (&filename)[kFileNameBytes]) const {
    filename[0] = '\0';
    const int length = s_.playlistlength.load();
    if (index < 0 || index >= length || index >= kPlayListEntries) return;
    char dir[kPathBytes];
    char name[protocol::kPlayEntryNameSize + 1];
    s_.path.readString(0, kPathBytes, dir, sizeof dir);
    s_.playfilelist.readString(static_cast<std::size_t>(index) * kPlayEntryBytes,
                               protocol::kPlayEntryNameSize, name, sizeof name);
    std::snprintf(filename, sizeof filename, "%s/%s", dir, name);
}

void MediaBrowser::openRequest(const char* filename, bool is_directory) {
    if (is_directory) {
        // A directory whose path would not fit `path` is not entered.
        if (std::strlen(filename) >= static_cast<std::size_t>(kPathBytes)) {
            s_.playmode.store(kPlayIdle);
            return;
        }
        say(Priority::kDebug, "==============>open Directory\n");
        s_.path.writeString(0, kPathBytes, filename);
        s_.playfilenumber.store(0);
        say(Priority::kDebug, "%s\n", filename);
        s_.playmode.store(kPlayList);
    } else if (s_.playlock.load() == kLockMultitrack) {
        s_.playmode.store(kPlayIdle);
    } else {
        s_.playmode.store(s_.cuemode.load() != kCueOff ? kPlayCueing : kPlayPlaying);
    }
}

void MediaBrowser::listUp() {
    char dir[kPathBytes];
    const int length = static_cast<int>(s_.path.readString(0, kPathBytes, dir, sizeof dir));
    // The last slash at or beyond the root's last character is cut; the
    // root's own slashes lie before it and are never touched.
    const int lowest = static_cast<int>(root_.size()) - 1;
    for (int i = length - 1; i >= lowest && i >= 0; --i) {
        if (dir[i] == '/') {
            dir[i] = '\0';
            s_.path.writeString(0, kPathBytes, dir);
            break;
        }
    }
    say(Priority::kDebug, "%s\n", dir);
    s_.playmode.store(kPlayIdle);
    s_.playfilelistcounter.store(kListCounterRestart);
}

void MediaBrowser::list() {
    s_.playfilelistcounter.store(kListCounterRestart);
    s_.playmode.store(kPlayIdle);
}

int MediaBrowser::storeNames(const char* dir, int (*filter)(const struct dirent*), int first,
                             std::uint8_t kind) {
    namespace p = protocol;
    char real[PATH_MAX];
    const ScanFolder folder{dir, &root_, resolveInMedia(root_, dir, real)};
    t_scan = &folder;
    const ScandirEntries names(dir, filter, alphasort);
    t_scan = nullptr;
    const int n = names.count();
    if (n < 0) return -1;
    int stored = 0;
    for (int i = 0; i < n; ++i) {
        say(Priority::kDebug, "%s\n", names[i]->d_name);
        if (first + i < kPlayListEntries) {
            const std::size_t base = static_cast<std::size_t>(first + i) * kPlayEntryBytes;
            // The name cut to its field, then zeros up to the kind: no length yet.
            s_.playfilelist.writeString(base, p::kPlayEntryNameSize + 1, names[i]->d_name);
            s_.playfilelist.fill(base + p::kPlayEntryNameSize, 0,
                                 p::kPlayEntryKindAt - p::kPlayEntryNameSize);
            s_.playfilelist.set(base + p::kPlayEntryKindAt, kind);
            ++stored;
        }
    }
    return stored;
}

void MediaBrowser::scan() {
    char dir[kPathBytes];
    s_.path.readString(0, kPathBytes, dir, sizeof dir);
    int directories = storeNames(dir, filter_dir, 0, protocol::kKindDirectory);
    if (directories < 0) {
        say(Priority::kWarning, "Playfile DIR read error\n");
        s_.path.writeString(0, kPathBytes, root_.c_str());
        s_.path.readString(0, kPathBytes, dir, sizeof dir);
        directories = 0;
    }
    int files = storeNames(dir, filter_file, directories, protocol::kKindAudio);
    if (files < 0) {
        say(Priority::kWarning, "Playfile FILE read error\n");
        files = 0;
    }
    s_.playlistlength.store(directories + files);
    say(Priority::kDebug, "playlistlength %d\n", directories + files);
}

void MediaBrowser::clamp() {
    const int length = s_.playlistlength.load();
    if (s_.playfilenumber.load() >= length) s_.playfilenumber.store(length - 1);
}

}  // namespace quorvel
