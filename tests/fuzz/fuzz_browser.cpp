// The media browser on a stick whose names hold any bytes and lengths, in
// directories nested deeper than the path can hold, with FIFOs, sockets and
// links among them (to folders and files on the stick, out of it, and up):
// listing, entering entries, going up and paging the list through the status
// reply (whose probe opens the files). Checked after every step: the list
// stays within its 256 entries with directories first, every name is
// terminated inside its entry and a short one keeps its filter's form, every
// entry whose whole name it holds leads to a place within the stick and a
// directory entry to a directory, and the path stays below the root and inside
// its 512 bytes. A step that waits on a FIFO hangs the run, which fails it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "control/length_probe.h"
#include "control/status_reply.h"
#include "fileplayer/media_browser.h"
#include "fuzz_support.h"
#include "protocol/strings.h"

namespace {

using namespace quorvel;

using Input = fuzz::ByteReader;

// A name of 1 to 255 bytes, any but "/" and the terminator; "." and ".." are
// taken already and simply fail to be made.
std::string nameFrom(Input& in) {
    const std::uint8_t how = in.next();
    std::size_t length = 1 + in.next() % 64;
    if (how & 1) length = 200 + in.next() % 56;  // around the 250 kept in an entry
    std::string name;
    for (std::size_t i = 0; i < length && !in.done(); ++i) {
        std::uint8_t c = in.next();
        if (c == 0 || c == '/') c = static_cast<std::uint8_t>('a' + c % 26);
        name.push_back(static_cast<char>(c));
    }
    if (name.empty()) name = "n";
    static const char* const kEndings[] = {"", ".wav", ".mp3", ".WAV", ".wav.mp3"};
    name += kEndings[(how >> 1) % 5];
    if (name.size() > 255) name.erase(0, name.size() - 255);
    return name;
}

[[noreturn]] void fault() {
    __builtin_trap();
}

// Whether path leads to a place within the stick, its real root real_root.
bool withinStick(const std::string& path, const std::string& real_root) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) return false;
    return std::strncmp(real, real_root.c_str(), real_root.size()) == 0 &&
           (real[real_root.size()] == '\0' || real[real_root.size()] == '/');
}

void checkList(const EngineState& s, const std::string& root, const std::string& real_root) {
    char path[kPathBytes + 1];
    const std::size_t length = s.path.readString(0, kPathBytes, path, sizeof path);
    if (length >= static_cast<std::size_t>(kPathBytes)) fault();
    if (std::strncmp(path, root.c_str(), root.size()) != 0) fault();
    const int entries = s.playlistlength.load();
    if (entries < 0 || entries > kPlayListEntries) fault();
    bool files = false;
    for (int i = 0; i < entries; ++i) {
        const std::size_t base = static_cast<std::size_t>(i) * kPlayEntryBytes;
        char name[kPlayEntryBytes];
        const std::size_t n =
            s.playfilelist.readString(base, protocol::kPlayEntryNameSize + 1, name, sizeof name);
        if (n == 0 || n > static_cast<std::size_t>(protocol::kPlayEntryNameSize)) fault();
        const std::uint8_t kind = s.playfilelist.get(base + 255);
        // A whole name: where it leads can be looked at.
        const std::string entry = std::string(path) + "/" + name;
        const bool whole = n < static_cast<std::size_t>(protocol::kPlayEntryNameSize);
        struct stat st;
        if (whole && ::stat(entry.c_str(), &st) == 0) {
            if (!withinStick(entry, real_root)) fault();
            if (kind == protocol::kKindDirectory && !S_ISDIR(st.st_mode)) fault();
        }
        if (kind == protocol::kKindDirectory) {
            if (files || name[0] == '.') fault();
        } else {
            files = true;
            // The status reply's probe may have measured it meanwhile.
            if (kind != protocol::kKindAudio && kind != 2 && kind != 3 && kind != 63) fault();
            if (n < static_cast<std::size_t>(protocol::kPlayEntryNameSize) &&
                !endsWith(name, ".wav") && !endsWith(name, ".mp3"))
                fault();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        fuzz::silenceStdout();
        r->settings.media_root = fuzz::scratchDir("stick");
        return r;
    }();
    static StatusReply* reply = new StatusReply(rig->ctx);
    static LengthProbe* probe = new LengthProbe(rig->ctx);
    static const std::string outside = [] {
        const std::string dir = fuzz::scratchDir("outside");
        ::mkdir((dir + "/sub").c_str(), 0755);
        if (FILE* f = std::fopen((dir + "/x.wav").c_str(), "wb")) std::fclose(f);
        return dir;
    }();
    static const std::string real_root = [] {
        char real[PATH_MAX];
        if (::realpath(rig->settings.media_root.c_str(), real) == nullptr) std::abort();
        return std::string(real);
    }();
    EngineState& s = rig->state;
    const std::string& root = rig->settings.media_root;
    MediaBrowser browser(rig->ctx);
    browser.reset();
    s.playfilenumber = 0;
    s.playlock = 0;

    Input in{data, size};
    for (int ops = 0; ops < 40 && !in.done(); ++ops) {
        char dir[kPathBytes];
        s.path.readString(0, kPathBytes, dir, sizeof dir);
        switch (in.next() % 7) {
            case 0: {  // a file, holding a few bytes of the input
                const std::string file = std::string(dir) + "/" + nameFrom(in);
                // Never through a link, nor into a FIFO (which would wait for a reader).
                const int fd = ::open(file.c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW, 0644);
                if (fd >= 0) {
                    std::uint8_t bytes[48];
                    const std::size_t n = in.next() % sizeof bytes;
                    for (std::size_t i = 0; i < n; ++i) bytes[i] = in.next();
                    (void)::write(fd, bytes, n);
                    ::close(fd);
                }
                break;
            }
            case 1:  // a directory
                ::mkdir((std::string(dir) + "/" + nameFrom(in)).c_str(), 0755);
                break;
            case 2:  // "play_getlist"
                browser.list();
                browser.scan();
                browser.clamp();
                break;
            case 3: {  // "play_open_N" on any N
                s.playfilenumber = static_cast<std::int8_t>(in.next());
                char filename[kFileNameBytes];
                browser.entryPath(s.playfilenumber, filename);
                if (std::strlen(filename) >= sizeof filename) fault();
                // As the thread asks it.
                browser.openRequest(filename, browser.isDirectory(filename));
                if (s.playmode.load() == 12) {
                    char entered[kPathBytes];
                    s.path.readString(0, kPathBytes, entered, sizeof entered);
                    if (std::strcmp(entered, filename) != 0) fault();
                    if (!withinStick(entered, real_root)) fault();
                    browser.scan();
                }
                browser.clamp();
                break;
            }
            case 4:  // "play_listup"
                browser.listUp();
                browser.scan();
                break;
            case 5: {  // the status reply pages through the list, the probe measuring
                s.playfilelistcounter = in.next() % (s.playlistlength.load() + 2) - 1;
                std::uint8_t buf[kStatusBytes] = {};
                reply->build(buf);
                if (buf[256 + 254] != 0) fault();
                probe->step();
                break;
            }
            case 6: {  // a special file or a link: any of a media file's kinds, or a folder link
                const std::uint8_t kind = in.next() % (fuzz::kStickEntryKinds + 2);
                const std::string name = nameFrom(in);
                const std::string link = std::string(dir) + "/" + name;
                // A name in the list keeps its kind until the next scan.
                struct stat st;
                if (::lstat(link.c_str(), &st) == 0) break;
                if (kind == fuzz::kStickEntryKinds)
                    (void)::symlink(outside.c_str(), link.c_str());  // a folder beyond the stick
                else if (kind == fuzz::kStickEntryKinds + 1)
                    (void)::symlink("..", link.c_str());  // up: out of the stick from its root
                else
                    fuzz::makeStickEntry(static_cast<fuzz::StickEntry>(kind), dir, outside, name,
                                         data, std::min<std::size_t>(size, 64));
                break;
            }
        }
        checkList(s, root, real_root);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
        std::filesystem::remove_all(e.path(), ec);
    return 0;
}
