// The length probe on arbitrary WAV and MP3 files, and on
// entries of those names that are FIFOs, sockets, folders or links on the
// stick and beyond it: it stores a length and a kind, or leaves the entry for
// the next pass, and never divides by zero, reads outside the file, waits on
// an entry (a hang ends the run) or measures anything but a regular file on
// the stick.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/length_probe.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        std::fclose(stdout);
        return r;
    }();
    static const std::string dir = fuzz::scratchDir("probe");
    static const std::string outside = fuzz::scratchDir("outside");
    static LengthProbe* probe = [] {
        rig->settings.media_root = dir;
        return new LengthProbe(rig->ctx);
    }();
    if (size == 0) return 0;
    // The first byte picks WAV or MP3, the device rate and what the entry is;
    // the rest is the file.
    const char* name = (data[0] & 1) != 0 ? "f.mp3" : "f.wav";
    rig->state.actualRate = (data[0] & 2) != 0 ? 48000u : 0xFFFFFFFFu;
    const auto entry = static_cast<fuzz::StickEntry>((data[0] >> 2) % fuzz::kStickEntryKinds);
    fuzz::makeStickEntry(entry, dir, outside, name, data + 1, size - 1);
    EngineState& s = rig->state;
    s.path.writeString(0, kPathBytes, dir.c_str());
    s.playfilelist.writeString(0, 250, name);
    s.playfilelist.set(255, 1);
    s.playlistlength = 1;
    probe->measure(0);
    const std::uint8_t kind = s.playfilelist.get(255);
    if (kind != 1 && kind != 2 && kind != 3) __builtin_trap();
    if (!fuzz::readable(entry) && kind != 1) __builtin_trap();
    return 0;
}
