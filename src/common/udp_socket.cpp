/*
 * Fills an IPv4 address in network byte order and binds the caller's socket to it, on all local
 * addresses or on one; a failure leaves the socket open for the caller to close.
 */
#include "common/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace quorvel {

int bindUdpSocket(int sockfd, std::uint16_t port, unsigned timeout_us) {
    timeval tv{};
    // 1500000 becomes 1 s and 500000 us; 0 leaves the timeval zero, which means waiting without
    // limit.
    tv.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000);
    ::setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(sockfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int bindUdpSocketTo(int sockfd, const char* address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return ::bind(sockfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

}  // namespace quorvel
