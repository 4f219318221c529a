#pragma once

#include <mpg123.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/context.h"

namespace quorvel::fuzz {

// One service as a fuzz target sees it: fresh state with its meters, default
// settings, and seams that run nothing and never sleep.
struct Rig {
    Rig() {
        static const bool initialised = (mpg123_init(), true);
        (void)initialised;
        state.meter_rec = allocateMeterArray();
        state.meter_play = allocateMeterArray();
        state.listen_channel[0] = 6;
        state.listen_channel[1] = 7;
        state.play_channel[1] = 1;
        seams.shell = [](const std::string&) { return 0; };
        seams.start = [](const char*) {};
        seams.sleep_us = [](unsigned) {};
        seams.local_time = [] { return std::tm{}; };
        seams.monotonic_ms = [] { return std::uint64_t{0}; };
        seams.make_pcm = [] { return std::unique_ptr<PcmDevice>(); };
    }

    EngineState state;
    Settings settings;
    Seams seams;
    Context ctx{state, settings, seams};
};

// The fuzz input read byte by byte; zeros once it is used up.
struct ByteReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const { return at >= size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    std::uint32_t next32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(next()) << (8 * i);
        return v;
    }
};

// A fresh directory "name-XXXXXX" in $TMPDIR, the run's scratch directory,
// which run_fuzz.sh removes. Targets empty theirs after each input, so the run
// ends rather than work in a directory of its own when none can be made.
inline std::string scratchDir(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
}

// What a stick can hold under a media file's name: a regular file, or a FIFO,
// a socket, a folder, or a link to a file or FIFO on the stick or beyond it
// (the update FIFO is one beyond it).
enum class StickEntry {
    kFile,
    kFifo,
    kLinkToFifo,
    kLinkToOuterFifo,
    kLinkToFile,
    kLinkOut,
    kDirectory,
    kSocket,
};
constexpr int kStickEntryKinds = 8;

// Only these are read: a regular file within the stick.
inline bool readable(StickEntry kind) {
    return kind == StickEntry::kFile || kind == StickEntry::kLinkToFile;
}

// Makes name in the folder stick as kind, whatever was there before; a file
// (or the file a link leads to) holds bytes. outside is a folder beyond the
// stick. The targets of links are hidden names in each folder.
inline void makeStickEntry(StickEntry kind, const std::string& stick, const std::string& outside,
                           const std::string& name, const std::uint8_t* bytes, std::size_t size) {
    std::error_code ec;
    const std::string path = stick + "/" + name;
    std::filesystem::remove_all(path, ec);
    auto writeTo = [&](const std::string& file) {
        std::filesystem::remove_all(file, ec);
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(bytes, 1, size, f);
            std::fclose(f);
        }
    };
    auto fifoAt = [&](const std::string& fifo) {
        std::filesystem::remove_all(fifo, ec);
        ::mkfifo(fifo.c_str(), 0644);
    };
    switch (kind) {
        case StickEntry::kFile:
            writeTo(path);
            break;
        case StickEntry::kFifo:
            ::mkfifo(path.c_str(), 0644);
            break;
        case StickEntry::kLinkToFifo:
            fifoAt(stick + "/.fifo");
            (void)::symlink(".fifo", path.c_str());
            break;
        case StickEntry::kLinkToOuterFifo:
            fifoAt(outside + "/fifo");
            (void)::symlink((outside + "/fifo").c_str(), path.c_str());
            break;
        case StickEntry::kLinkToFile:
            writeTo(stick + "/.data");
            (void)::symlink(".data", path.c_str());
            break;
        case StickEntry::kLinkOut:
            writeTo(outside + "/data");
            (void)::symlink((outside + "/data").c_str(), path.c_str());
            break;
        case StickEntry::kDirectory:
            ::mkdir(path.c_str(), 0755);
            break;
        case StickEntry::kSocket: {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (path.size() >= sizeof addr.sun_path) break;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            (void)::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            ::close(fd);
            break;
        }
    }
}

// The service's lines are not the point of a fuzz run.
inline void silenceStdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace quorvel::fuzz
