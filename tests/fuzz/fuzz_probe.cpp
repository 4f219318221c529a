// The status reply's length probe on arbitrary WAV and MP3 files: it stores a
// length and a kind, or leaves the entry for the next pass, and never divides
// by zero or reads outside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/status_reply.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        std::fclose(stdout);
        return r;
    }();
    static StatusReply* reply = new StatusReply(rig->ctx);
    static const std::string dir = fuzz::scratchDir("probe");
    if (size == 0) return 0;
    // The first byte picks WAV or MP3 and the device rate; the rest is the file.
    const char* name = (data[0] & 1) != 0 ? "f.mp3" : "f.wav";
    rig->state.actualRate = (data[0] & 2) != 0 ? 48000u : 0xFFFFFFFFu;
    const std::string file = dir + "/" + name;
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    EngineState& s = rig->state;
    s.path.writeString(0, kPathBytes, dir.c_str());
    s.playfilelist.writeString(0, 250, name);
    s.playfilelist.set(255, 1);
    s.playlistlength = 1;
    s.playfilelistcounter = 0;
    std::uint8_t buf[kStatusBytes] = {};
    reply->build(buf);
    const std::uint8_t kind = s.playfilelist.get(255);
    if (kind != 1 && kind != 2 && kind != 3) __builtin_trap();
    return 0;
}
