// The stereo file player on arbitrary WAV and MP3 files, and on entries of
// those names that are FIFOs, sockets, folders or links on the stick and beyond
// it: whatever the header and the data say, it opens or refuses the file,
// produces blocks that carry audio only on the two play channels, never reads
// outside its buffers, never opens anything but a regular file on the stick
// and never ends up waiting.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileplayer/stereo_player.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    constexpr int kChannels = 4;
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        r->state.play_geometry = DeviceGeometry::of(kChannels);
        r->state.playbuffer.allocate(kRingBlocks * kBlockFrames * 4 * kChannels);
        r->state.play_channel[0] = 1;
        r->state.play_channel[1] = 2;
        return r;
    }();
    static mpg123_handle* decoder = [] {
        mpg123_handle* h = mpg123_new(nullptr, nullptr);
        mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
        return h;
    }();
    static const std::string dir = [] {
        rig->settings.media_root = fuzz::scratchDir("stick");
        return rig->settings.media_root;
    }();
    static const std::string outside = fuzz::scratchDir("outside");
    if (size == 0) return 0;
    // The first byte picks WAV or MP3, the device rate, the cue search and
    // what the entry is.
    EngineState& s = rig->state;
    const char* name = (data[0] & 1) != 0 ? "f.mp3" : "f.wav";
    static const std::uint32_t kRates[] = {48000, 44100, 96000, 8000};
    s.actualRate = kRates[(data[0] >> 1) & 3];
    s.cuemode = (data[0] & 8) != 0 ? 2 : 0;
    s.playmode = (data[0] & 8) != 0 ? 4 : 1;
    const std::string file = dir + "/" + name;
    const auto entry = static_cast<fuzz::StickEntry>((data[0] >> 4) % fuzz::kStickEntryKinds);
    fuzz::makeStickEntry(entry, dir, outside, name, data + 1, size - 1);

    StereoPlayer player(rig->ctx, decoder, PlayerBuffers::allocate());
    player.newPass();
    int bn = player.preRoll(0);
    player.open(file.c_str(), 0);
    if (!fuzz::readable(entry) && player.filetype() != StereoPlayer::kNone) __builtin_trap();
    // A few blocks, beyond the end of the input.
    for (int i = 0; i < 6; ++i) {
        player.produceBlock(bn, bn * static_cast<int>(s.play_geometry.load().block_bytes), 0);
        const std::uint8_t* block =
            s.playbuffer.get() + bn * static_cast<int>(s.play_geometry.load().block_bytes);
        for (int k = 0; k < kBlockFrames; ++k)
            for (int c : {0, 3}) {
                std::int32_t v;
                std::memcpy(&v, block + 4 * (kChannels * k + c), 4);
                if (v != 0) __builtin_trap();
            }
        bn = (bn + 1) % kRingBlocks;
    }
    player.teardown();
    // The pre-roll leaves the request count at 126 each time: take them back.
    while (s.mp3playrequest.tryWait()) {
    }
    return 0;
}
