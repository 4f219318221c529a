#pragma once

#include <cstdint>

namespace quorvel {

// Sets the receive time-out of a UDP socket and binds it to all local
// addresses on port. Returns the bind result.
int bindUdpSocket(int sockfd, std::uint16_t port, unsigned timeout_us);

}  // namespace quorvel
