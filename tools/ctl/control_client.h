#pragma once

#include <cstdint>
#include <string>

#include "common/protocol.h"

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

// The control port: sends command texts and takes the status replies.
class ControlClient {
  public:
    explicit ControlClient(int timeout_ms) : timeout_ms_(timeout_ms) {}

    bool open(const std::string& host, std::uint16_t port, std::string& error) {
        return link_.open(host, port, error);
    }

    // Sends text and waits for the reply that answers it: the service echoes
    // byte 1 of the datagram it answers, which tells the answer from the
    // replies it keeps sending between datagrams.
    bool ask(const std::string& text, protocol::Status& out, std::string& error);
    bool send(const std::string& text, std::string& error);

    enum class Next { kStatus, kTimeout, kInterrupted, kError };
    // The next status reply of any kind, within timeout_ms.
    Next next(protocol::Status& out, int timeout_ms, std::string& error);

    const std::string& name() const { return link_.name(); }
    int timeoutMs() const { return timeout_ms_; }

  private:
    UdpLink link_;
    int timeout_ms_;
};

// The text sent to ask for a status: it matches no command.
inline constexpr char kPollText[] = "status";

// Set by the signal handlers of the long-running commands (watch, monitor, ls)
// and read by their loops; a plain flag is all a handler may touch.
bool stopRequested();
void installStopHandlers();

}  // namespace quorvel::ctl
