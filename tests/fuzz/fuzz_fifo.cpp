// Arbitrary messages in the update FIFO: the progress byte takes a number only
// from a message that begins "update-state".
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "control/status_reply.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    static fuzz::Rig* rig = new fuzz::Rig;
    static StatusReply* reply = new StatusReply(rig->ctx);
    static int fds[2] = {-1, -1};
    if (fds[0] < 0) {
        if (::pipe2(fds, O_NONBLOCK) != 0) return 0;
        rig->state.fd_fifo = fds[0];
    }
    const int before = reply->updatestate();
    if (size > 0 && ::write(fds[1], data, size < 4096 ? size : 4096) < 0) return 0;
    std::uint8_t buf[kStatusBytes] = {};
    reply->build(buf);
    // The reply reads at most 63 bytes a turn; drain the rest.
    char sink[4096];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    const bool matches = size >= 12 && std::memcmp(data, "update-state", 12) == 0;
    if (!matches && reply->updatestate() != before) __builtin_trap();
    if (buf[97] != static_cast<std::uint8_t>(reply->updatestate())) __builtin_trap();
    return 0;
}
