#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/client.h"
#include "protocol/protocol.h"

namespace quorvel::ctl {

// A UDP socket connected to one of the service's ports (IPv4): only datagrams
// from that address and port arrive, and a port where nothing listens is
// reported as such.
class UdpLink {
  public:
    UdpLink() = default;
    ~UdpLink();
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;

    bool open(const std::string& host, std::uint16_t port, std::string& error);
    bool send(const void* data, std::size_t size, std::string& error);

    enum class Received { kData, kTimeout, kInterrupted, kError };
    // One datagram into buf (up to cap bytes; size gets its length), waiting at
    // most timeout_ms. A signal ends the wait early.
    Received receive(std::uint8_t* buf, std::size_t cap, std::size_t& size, int timeout_ms,
                     std::string& error);

    const std::string& name() const { return name_; }  // "host:port"

  private:
    int fd_ = -1;
    std::string name_;
};

// Which of the service's ports a client talks to. The control port answers
// whoever spoke last there; the local status port (on the board only) gives
// every reply to each client heard within protocol::kLocalClientExpiryMs, and
// a datagram there gets no reply of its own.
enum class PortKind { kControl, kLocal };

// Talks to the service: sends command texts and takes the status replies.
class ControlClient {
  public:
    ControlClient(int timeout_ms, PortKind kind) : timeout_ms_(timeout_ms), kind_(kind) {}

    bool open(const std::string& host, std::uint16_t port, std::string& error) {
        return link_.open(host, port, error);
    }

    // Sends text and waits for a reply that shows its effect. On the control
    // port that is the reply that answers it: the service echoes byte 1 of the
    // datagram it answers, which tells the answer from the replies it keeps
    // sending between datagrams. On the local status port a command is applied
    // in the turn of the control loop that receives it, before that turn's
    // reply, so the first reply of a later turn shows it.
    bool ask(const std::string& text, protocol::Status& out, std::string& error);
    bool send(const std::string& text, std::string& error);

    enum class Next { kStatus, kTimeout, kInterrupted, kError };
    // The next status reply of any kind, within timeout_ms. continuous (when
    // given) tells whether it is known to follow the previous reply with no
    // reply to another client and none lost between them.
    Next next(protocol::Status& out, int timeout_ms, std::string& error,
              bool* continuous = nullptr);

    const std::string& name() const { return link_.name(); }
    int timeoutMs() const { return timeout_ms_; }
    PortKind kind() const { return kind_; }

  private:
    using Clock = std::chrono::steady_clock;

    UdpLink link_;
    int timeout_ms_;
    PortKind kind_;
    bool have_reply_ = false;
    Clock::time_point last_reply_{};
    bool sent_since_reply_ = false;
};

// Set by the signal handlers of the long-running commands (watch, monitor, ls)
// and read by their loops; a plain flag is all a handler may touch.
bool stopRequested();
void installStopHandlers();

}  // namespace quorvel::ctl
