#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

// A UDP socket on 127.0.0.1 for talking to the service's sockets in tests.
class UdpPeer {
  public:
    // Binds to an ephemeral port (or the given one), on 127.0.0.1 or the given
    // local address; it sends to 127.0.0.1 either way.
    explicit UdpPeer(std::uint16_t port = 0, const char* address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const;
    void sendTo(std::uint16_t port, const std::string& bytes) const;
    // One datagram, or an empty vector after timeout_ms without one.
    std::vector<std::uint8_t> receive(int timeout_ms) const;
    // Counts the datagrams that arrive within ms.
    int countFor(int ms, std::size_t* size = nullptr) const;

  private:
    int fd_;
};

// The local port a socket is bound to.
std::uint16_t boundPort(int fd);

}  // namespace quorvel::test
