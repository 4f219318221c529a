// The multitrack player on a track directory holding anything: names of any
// bytes and lengths beside the recorder's own, files whose headers and data
// are arbitrary, any recording number and any seek. It lists, plays a few
// halves and stops; every entry keeps its terminator, the flags stay 0 or 1,
// nothing outside the files and the ring is touched and every file it opened
// is closed again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "playback/multitrack_player.h"

namespace {

using namespace quorvel;

constexpr int kChannels = 2;

using Input = fuzz::ByteReader;

int openFilesBelow(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind(dir, 0) == 0) ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        fuzz::silenceStdout();
        r->settings.track_dir = fuzz::scratchDir("tracks");
        r->state.playbuffer.allocate(kRingBytes);
        return r;
    }();
    EngineState& s = rig->state;
    const std::string& dir = rig->settings.track_dir;
    Input in{data, size};

    // The directory: the recorder's names for a few recordings, and names of any bytes.
    for (int files = in.next() % 12; files > 0 && !in.done(); --files) {
        const std::uint8_t how = in.next();
        std::string name;
        if (how & 1) {
            char own[64];
            std::snprintf(own, sizeof own, "track_2024-01-31_12000%d_%02d.wav", (how >> 1) % 3,
                          1 + (how >> 3) % 4);
            name = own;
        } else {
            for (int n = 1 + in.next(); n > 0 && !in.done(); --n) {
                char c = static_cast<char>(in.next());
                if (c == 0 || c == '/') c = 'x';
                name.push_back(c);
            }
            if (name.empty() || name == "." || name == "..") name = "n";
        }
        const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) continue;
        std::uint8_t bytes[160];
        const std::size_t n = in.next() % sizeof bytes;
        for (std::size_t i = 0; i < n; ++i) bytes[i] = in.next();
        (void)::write(fd, bytes, n);
        ::close(fd);
    }

    s.actualRate = (in.next() & 1) != 0 ? 48000u : 0xFFFFFFFFu;
    s.play_geometry = DeviceGeometry::of(kChannels);
    s.playrun = 1;
    s.recmode = 0;
    s.rec_seek_changed = 0;
    s.recfilenumber = 0;
    {
        MultitrackPlayer player(rig->ctx);
        if (!player.start()) __builtin_trap();
        player.beginPass();
        const int entries = s.reclistlength;
        if (entries < 1 || entries > kRecListEntries) __builtin_trap();
        for (int i = 0; i < entries; ++i) {
            bool terminated = false;
            for (int k = 0; k < 124 && !terminated; ++k)
                terminated =
                    s.recfilelist.get(static_cast<std::size_t>(i) * kRecEntryBytes + k) == 0;
            if (!terminated) __builtin_trap();
        }

        // Any recording number, as the skip commands and the clamp leave it or not.
        s.recfilenumber = static_cast<std::int32_t>(in.next32());
        s.recmode = 1;
        const int seek_at = in.next();
        const std::uint32_t seek = in.next32();
        for (int tick = 0; tick < 200; ++tick) {
            if (tick == seek_at) {
                s.rec_seek = seek;
                s.rec_seek_changed = 1;
            }
            if (tick == 190) s.recmode = 0;
            s.recplayrequest.post();
            if (!player.passContinues()) {
                player.endPass();
                player.beginPass();
            }
            player.iterate();
            for (const auto& flag : s.playbufferOK)
                if (flag.load() != 0 && flag.load() != 1) __builtin_trap();
        }
        if (!player.passContinues()) player.endPass();
    }
    if (openFilesBelow(dir) != 0) __builtin_trap();
    while (s.recplayrequest.tryWait()) {
    }
    for (auto& flag : s.playbufferOK) flag = 0;
    s.playlock = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove_all(e.path(), ec);
    return 0;
}
