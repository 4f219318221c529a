// Arbitrary control datagrams through the dispatcher, the clamps and two
// status replies, as the control loop handles them.
#include <cstdint>
#include <cstring>

#include "control/commands.h"
#include "control/control_loop.h"
#include "control/status_reply.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        std::fclose(stdout);  // the echo and command prints are not the point here
        // The defaults are the operator's choices, as the control loop starts.
        chooseSelectionsInForce(r->state);
        return r;
    }();
    static StatusReply* reply = new StatusReply(rig->ctx);
    static std::uint8_t buf[kStatusBytes];

    // Like the receive: at most 511 bytes, then the terminator.
    const std::size_t n = size < kCommandMaxBytes ? size : kCommandMaxBytes;
    std::memcpy(buf, data, n);
    buf[n] = 0;
    // The device may have granted fewer channels: the first byte picks a count.
    if (size > 0) {
        rig->state.rec_geometry = DeviceGeometry::of(1 + data[0] % 32);
        rig->state.play_geometry = DeviceGeometry::of(1 + data[size - 1] % 32);
    }
    dispatchCommand(rig->ctx, reinterpret_cast<const char*>(buf));
    applyClamps(rig->state);
    reply->build(buf);
    reply->build(buf);

    // What the clamps and commands promise the rest of the service.
    EngineState& s = rig->state;
    if (s.listen_channel[0] >= s.recchannels() || s.listen_channel[1] >= s.recchannels() ||
        s.play_channel[0] >= s.playchannels() || s.play_channel[1] >= s.playchannels() ||
        s.rec_listen < -1 || s.rec_listen >= s.recchannels())
        __builtin_trap();
    return 0;
}
