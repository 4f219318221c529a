#include "control/control_loop.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "control/commands.h"
#include "protocol/journal.h"
#include "protocol/protocol.h"

namespace quorvel {

void applyClamps(EngineState& s) {
    const int rc = s.recchannels();
    const int pc = s.playchannels();
    const std::uint32_t mask = rc >= 32 ? 0xFFFFFFFFu : (rc <= 0 ? 0u : (1u << rc) - 1u);
    setArmedMask(s, s.chosen_armed.load() & mask);
    // A channel beyond the grant gives way to the last pair (or channel) there is.
    const auto narrowed = [](std::uint8_t chosen, int channels, std::uint8_t instead) {
        return chosen >= channels ? instead : chosen;
    };
    const auto last_pair = static_cast<std::uint8_t>((rc - 1) & ~1);
    const auto last = static_cast<std::uint8_t>(rc - 1);
    s.listen_channel[0].store(narrowed(s.chosen_listen[0].load(), rc, last_pair));
    s.listen_channel[1].store(narrowed(s.chosen_listen[1].load(), rc, last));
    s.play_channel[0].store(
        narrowed(s.chosen_play[0].load(), pc, static_cast<std::uint8_t>((pc - 1) & ~1)));
    s.play_channel[1].store(
        narrowed(s.chosen_play[1].load(), pc, static_cast<std::uint8_t>(pc - 1)));
    const int single = s.chosen_rec_listen.load();
    s.rec_listen.store(single >= rc ? rc - 1 : single);
}

void chooseSelectionsInForce(EngineState& s) {
    s.chosen_armed.store(armedMask(s));
    for (int i = 0; i < 2; ++i) {
        s.chosen_listen[i].store(s.listen_channel[i].load());
        s.chosen_play[i].store(s.play_channel[i].load());
    }
    s.chosen_rec_listen.store(s.rec_listen.load());
}

void LocalClients::heard(const sockaddr_in& from, std::uint64_t now_ms) {
    if (places_ <= 0) return;
    current(now_ms);
    for (Place& p : places_in_use_) {
        if (p.addr.sin_addr.s_addr == from.sin_addr.s_addr && p.addr.sin_port == from.sin_port) {
            p.heard_ms = now_ms;
            return;
        }
    }
    // A client that keeps sending keeps its place, however many others come:
    // taking the place of the one heard longest ago let a few busy senders
    // push a quiet one (quorvel-web, which polls every 3 s) out for good.
    if (static_cast<int>(places_in_use_.size()) < places_) places_in_use_.push_back({from, now_ms});
}

bool isLoopback(const sockaddr_in& from) {
    return (ntohl(from.sin_addr.s_addr) >> 24) == 127;
}

const std::vector<sockaddr_in>& LocalClients::current(std::uint64_t now_ms) {
    // The subtraction is unsigned, so now_ms must not lie before a stored heard_ms.
    std::erase_if(places_in_use_,
                  [&](const Place& p) { return now_ms - p.heard_ms >= expiry_ms_; });
    current_.clear();
    for (const Place& p : places_in_use_) current_.push_back(p.addr);
    return current_;
}

ControlLoop::ControlLoop(const Context& ctx)
    : ctx_(ctx),
      reply_(ctx),
      locals_(ctx.settings.local_clients, ctx.settings.local_client_expiry_ms) {
    chooseSelectionsInForce(ctx.state);
}

bool ControlLoop::waitForControlDatagram() {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::microseconds(ctx_.settings.control_timeout_us);
    for (;;) {
        const bool listen_local =
            local_fd_ >= 0 && local_taken_ < ctx_.settings.datagrams_per_iteration;
        pollfd fds[3] = {{sockfd_, POLLIN, 0},
                         {listen_local ? local_fd_ : -1, POLLIN, 0},
                         {stop_fd_, POLLIN, 0}};
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(left_ns / 1000000000),
                            static_cast<long>(left_ns % 1000000000)};
        const int ready = ::ppoll(fds, 3, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && fds[2].revents != 0) takeStopSignal();
        if (ready > 0 && fds[1].revents != 0) takeLocalDatagrams();
        if (stop_requested_) return false;
        if (ready > 0 && fds[0].revents != 0) return true;
        // Local datagrams do not shorten the app's iteration.
        if (ready == 0 || left_ns == 0) return false;
    }
}

bool ControlLoop::receiveControlDatagram() {
    sockaddr_in from{};
    socklen_t addr_len = sizeof from;
    const ssize_t n = ::recvfrom(sockfd_, buf_, kCommandMaxBytes, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &addr_len);
    if (n < 0) return false;
    their_addr_ = from;
    have_peer_ = true;
    buf_[n] = 0;
    const char* text = reinterpret_cast<const char*>(buf_);
    say(Priority::kDebug, "Server-Packet contains \"%s\"\n", text);
    dispatchCommand(ctx_, text);
    return true;
}

void ControlLoop::takeLocalDatagrams() {
    while (local_taken_ < ctx_.settings.datagrams_per_iteration) {
        sockaddr_in from{};
        socklen_t addr_len = sizeof from;
        const ssize_t n = ::recvfrom(local_fd_, local_buf_, kCommandMaxBytes, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &addr_len);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A failed receive counts too, so a socket in error cannot hold the loop.
        ++local_taken_;
        // The port is bound to 127.0.0.1, but where the kernel routes
        // 127.0.0.0/8 from outside (route_localnet), a datagram from another
        // machine can reach it: only the board's own clients are heard.
        if (n < 0 || !isLoopback(from)) continue;
        local_buf_[n] = 0;
        locals_.heard(from, ctx_.seams.monotonic_ms());
        say(Priority::kDebug, "Server-Packet contains \"%s\"\n", local_buf_);
        dispatchCommand(ctx_, local_buf_);
        applyClamps(ctx_.state);
    }
}

void ControlLoop::takeStopSignal() {
    signalfd_siginfo info{};
    if (::read(stop_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    say(Priority::kInfo, "Stop signal %s\n", ::sigabbrev_np(static_cast<int>(info.ssi_signo)));
    stop_requested_ = true;
}

void ControlLoop::replyAndSend() {
    applyClamps(ctx_.state);
    reply_.build(buf_);
    // Until a datagram has arrived there is nobody to answer.
    if (have_peer_)
        ::sendto(sockfd_, buf_, kStatusBytes, 0, reinterpret_cast<const sockaddr*>(&their_addr_),
                 sizeof their_addr_);
    if (local_fd_ < 0) return;
    const auto& locals = locals_.current(ctx_.seams.monotonic_ms());
    if (locals.empty()) return;
    // The local clients' copy carries what the app's layout has no room for.
    std::memcpy(local_reply_, buf_, kStatusBytes);
    reply_.addLocalFields(local_reply_);
    for (const sockaddr_in& to : locals)
        ::sendto(local_fd_, local_reply_, kStatusBytes, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void ControlLoop::iteration() {
    ctx_.seams.sleep_us(ctx_.settings.control_sleep_us);
    local_taken_ = 0;
    int handled = 0;
    if (waitForControlDatagram()) {
        // Each datagram already waiting is answered as its own iteration would
        // answer it, without the sleep between them.
        while (handled < ctx_.settings.datagrams_per_iteration && receiveControlDatagram()) {
            replyAndSend();
            ++handled;
        }
    }
    // Also reached when the poll reported data but the receive failed, so that iteration still
    // builds a reply.
    if (handled == 0) {
        buf_[protocol::kEchoAt] = protocol::kEchoIdle;
        replyAndSend();
    }
}

void ControlLoop::run(const std::atomic<bool>* stop) {
    while ((stop == nullptr || !stop->load()) && !stop_requested_) iteration();
}

}  // namespace quorvel
