#pragma once

#include <cstdint>

namespace quorvel {

// Sets the receive time-out of a UDP socket and binds it to all local
// addresses on port. Returns the bind result.
int bindUdpSocket(int sockfd, std::uint16_t port, unsigned timeout_us);

// Binds a UDP socket to one IPv4 address (dotted quad) and port. Returns the
// bind result, or -1 with errno EINVAL when the address is not one.
int bindUdpSocketTo(int sockfd, const char* address, std::uint16_t port);

}  // namespace quorvel
