/*
 * Gives tests a plain IPv4 datagram socket that is bound on construction and closed on
 * destruction. Sending does not wait for an answer; receiving polls first, so a silent service
 * costs a test its timeout and not a hang. The port is read back from the kernel, which is how a
 * test learns the number chosen when it asked for port 0.
 */
#include "support/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quorvel::test {

UdpPeer::UdpPeer(std::uint16_t port, const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        throw std::runtime_error("UdpPeer: not an IPv4 address");
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("UdpPeer: bind failed");
    // Asks for 4 MiB so that a burst can queue while the test is busy elsewhere; the kernel may
    // grant less.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpPeer::~UdpPeer() {
    ::close(fd_);
}

std::uint16_t UdpPeer::port() const {
    return boundPort(fd_);
}

void UdpPeer::sendTo(std::uint16_t port, const std::string& bytes) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

std::vector<std::uint8_t> UdpPeer::receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A failed read and a zero-length datagram both come back empty, just like a timeout.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

int UdpPeer::countFor(int ms, std::size_t* size) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int count = 0;
    for (;;) {
        // Each wait gets only what remains of the window, so steady traffic cannot prolong it. A
        // remainder under 1 ms truncates to 0 and ends the count.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        std::vector<std::uint8_t> buf(65536);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) break;
        // Holds the size of the last datagram counted, and stays untouched when none came.
        if (size != nullptr) *size = static_cast<std::size_t>(n);
        ++count;
    }
    return count;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace quorvel::test
