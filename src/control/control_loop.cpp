#include "control/control_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "control/commands.h"

namespace quorvel {

void applyClamps(EngineState& s) {
    const int rc = s.recchannels();
    const int pc = s.playchannels();
    const std::uint32_t mask = rc >= 32 ? 0xFFFFFFFFu : (rc <= 0 ? 0u : (1u << rc) - 1u);
    setArmedMask(s, armedMask(s) & mask);
    if (s.listen_channel[0].load() >= rc)
        s.listen_channel[0].store(static_cast<std::uint8_t>((rc - 1) & ~1));
    if (s.listen_channel[1].load() >= rc)
        s.listen_channel[1].store(static_cast<std::uint8_t>(rc - 1));
    if (s.play_channel[0].load() >= pc)
        s.play_channel[0].store(static_cast<std::uint8_t>((pc - 1) & ~1));
    if (s.play_channel[1].load() >= pc) s.play_channel[1].store(static_cast<std::uint8_t>(pc - 1));
    if (s.rec_listen.load() >= rc) s.rec_listen.store(rc - 1);
}

ControlLoop::ControlLoop(const Context& ctx) : ctx_(ctx), reply_(ctx) {}

void ControlLoop::iteration() {
    ctx_.seams.sleep_us(ctx_.settings.control_sleep_us);
    sockaddr_in from{};
    socklen_t addr_len = sizeof from;
    const ssize_t n = ::recvfrom(sockfd_, buf_, kCommandMaxBytes, 0,
                                 reinterpret_cast<sockaddr*>(&from), &addr_len);
    if (n < 0) {
        buf_[1] = 0x20;
    } else {
        their_addr_ = from;
        have_peer_ = true;
        buf_[n] = 0;
        const char* text = reinterpret_cast<const char*>(buf_);
        std::printf("Server-Packet contains \"%s\"\n", text);
        dispatchCommand(ctx_, text);
    }
    applyClamps(ctx_.state);
    reply_.build(buf_);
    // Until a datagram has arrived there is nobody to answer.
    if (have_peer_)
        ::sendto(sockfd_, buf_, kStatusBytes, 0, reinterpret_cast<const sockaddr*>(&their_addr_),
                 sizeof their_addr_);
}

void ControlLoop::run(const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) iteration();
}

}  // namespace quorvel
