// The media browser on a stick whose names hold any bytes and lengths, in
// directories nested deeper than the path can hold: listing, entering entries,
// going up and paging the list through the status reply. Checked after every
// step: the list stays within its 256 entries with directories first, every
// name is terminated inside its entry and a short one keeps its filter's
// form, and the path stays below the root and inside its 512 bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/strings.h"
#include "control/status_reply.h"
#include "fileplayer/media_browser.h"
#include "fuzz_support.h"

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

void checkList(const EngineState& s, const std::string& root) {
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
        switch (in.next() % 6) {
            case 0: {  // a file, holding a few bytes of the input
                const std::string file = std::string(dir) + "/" + nameFrom(in);
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
                struct stat st;
                const bool is_directory =
                    filename[0] != '\0' && ::stat(filename, &st) == 0 && S_ISDIR(st.st_mode);
                browser.openRequest(filename, is_directory);
                if (s.playmode.load() == 12) {
                    char entered[kPathBytes];
                    s.path.readString(0, kPathBytes, entered, sizeof entered);
                    if (std::strcmp(entered, filename) != 0) fault();
                    browser.scan();
                }
                browser.clamp();
                break;
            }
            case 4:  // "play_listup"
                browser.listUp();
                browser.scan();
                break;
            case 5: {  // the status reply pages through the list
                s.playfilelistcounter = in.next() % (s.playlistlength.load() + 2) - 1;
                std::uint8_t buf[kStatusBytes] = {};
                reply->build(buf);
                if (buf[256 + 254] != 0) fault();
                break;
            }
        }
        checkList(s, root);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
        std::filesystem::remove_all(e.path(), ec);
    return 0;
}
