#include "control_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace quorvel::ctl {

namespace {

// The one piece of process-wide state of the client: a signal handler can only
// leave a flag behind.
volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int) {
    g_stop = 1;
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool stopRequested() {
    return g_stop != 0;
}

void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a waiting poll() returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

UdpLink::~UdpLink() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpLink::open(const std::string& host_given, std::uint16_t port, std::string& error) {
    // The service listens on IPv4 only.
    const std::string host = host_given == "::1" ? "127.0.0.1" : host_given;
    name_ = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the service listens on IPv4 only
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!ok) {
        error = "cannot reach " + name_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool UdpLink::send(const void* data, std::size_t size, std::string& error) {
    if (::send(fd_, data, size, 0) == static_cast<ssize_t>(size)) return true;
    error = "cannot send to " + name_ + ": " + std::strerror(errno);
    return false;
}

UdpLink::Received UdpLink::receive(std::uint8_t* buf, std::size_t cap, std::size_t& size,
                                   int timeout_ms, std::string& error) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return Received::kInterrupted;
        error = std::string("poll: ") + std::strerror(errno);
        return Received::kError;
    }
    if (ready == 0) return Received::kTimeout;
    const ssize_t n = ::recv(fd_, buf, cap, MSG_TRUNC);
    if (n < 0) {
        if (errno == EINTR) return Received::kInterrupted;
        if (errno == ECONNREFUSED)
            error = "nothing is listening on " + name_ + " (is the service running?)";
        else
            error = "cannot receive from " + name_ + ": " + std::strerror(errno);
        return Received::kError;
    }
    size = static_cast<std::size_t>(n);
    return Received::kData;
}

bool ControlClient::send(const std::string& text, std::string& error) {
    sent_since_reply_ = true;
    return link_.send(text.data(), text.size(), error);
}

ControlClient::Next ControlClient::next(protocol::Status& out, int timeout_ms, std::string& error,
                                        bool* continuous) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t buf[protocol::kStatusSize + 1];
    std::size_t size = 0;
    switch (link_.receive(buf, sizeof buf, size, msLeft(deadline), error)) {
        case UdpLink::Received::kTimeout:
            return Next::kTimeout;
        case UdpLink::Received::kInterrupted:
            return Next::kInterrupted;
        case UdpLink::Received::kError:
            return Next::kError;
        case UdpLink::Received::kData:
            break;
    }
    const auto from =
        kind_ == PortKind::kLocal ? protocol::ReplyPort::kLocal : protocol::ReplyPort::kControl;
    switch (protocol::decodeStatus(buf, size, out, from)) {
        case protocol::DecodeResult::kOk: {
            const auto now = Clock::now();
            // The control port answers the last sender: replies come to this
            // client without a break only while it has not spoken itself, for
            // anyone who spoke since has taken them. The local status port
            // gives every reply to every client it has heard.
            const bool followed =
                have_reply_ &&
                now - last_reply_ < std::chrono::milliseconds(protocol::kReplyGapMs) &&
                (kind_ == PortKind::kLocal || !sent_since_reply_);
            if (continuous != nullptr) *continuous = followed;
            have_reply_ = true;
            last_reply_ = now;
            sent_since_reply_ = false;
            return Next::kStatus;
        }
        case protocol::DecodeResult::kWrongSize:
            error = "the reply from " + name() + " is not a status: " + std::to_string(size) +
                    " bytes instead of " + std::to_string(protocol::kStatusSize);
            return Next::kError;
        case protocol::DecodeResult::kNotStatus: {
            char first[8];
            std::snprintf(first, sizeof first, "0x%02X", buf[0]);
            error = "the reply from " + name() + " is not a status: it begins with " + first +
                    " instead of 'd'";
            return Next::kError;
        }
    }
    return Next::kError;
}

bool ControlClient::ask(const std::string& text, protocol::Status& out, std::string& error) {
    // Local status port: whether replies came before this datagram (the
    // service knew this client already), and when the last one came.
    const bool known = have_reply_;
    auto previous = last_reply_;
    if (!send(text, error)) return false;
    const auto sent = Clock::now();
    // Control port: what byte 1 of the answer holds: the datagram's byte 1,
    // or its terminator when it is one byte long. A space there is also what
    // the replies between datagrams carry, so any reply is taken then.
    const int expected = text.size() > 1    ? static_cast<unsigned char>(text[1])
                         : text.size() == 1 ? 0
                                            : -1;
    const bool any = expected < 0 || expected == protocol::kEchoIdle;
    const auto deadline = sent + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const int left = msLeft(deadline);
        switch (next(out, left, error)) {
            case Next::kStatus: {
                if (kind_ == PortKind::kControl) {
                    if (any || out.echo == expected) return true;
                    continue;
                }
                // A turn of the loop sleeps 100 ms before it receives, so a
                // reply 50 ms after the one before begins a turn, and one that
                // comes 50 ms after the send begins a turn that received it.
                const auto now = last_reply_;
                const bool new_turn = now - previous >= std::chrono::milliseconds(50);
                previous = now;
                if (!known || (new_turn && now - sent >= std::chrono::milliseconds(50)))
                    return true;
                continue;
            }
            case Next::kTimeout:
                error = protocol::noAnswer(name(), timeout_ms_);
                return false;
            case Next::kInterrupted:
                if (stopRequested()) {
                    error = "interrupted";
                    return false;
                }
                continue;
            case Next::kError:
                return false;
        }
    }
}

}  // namespace quorvel::ctl
