#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "common/context.h"
#include "common/udp_socket.h"
#include "control/status_reply.h"

namespace quorvel {

// Narrows the arming mask and the channel selections to the channel counts
// the devices granted.
void applyClamps(EngineState& s);

// The control loop on the main thread: one datagram at most per iteration,
// the commands it holds, the clamps, and a status reply to the last sender.
class ControlLoop {
  public:
    // Creates the reply builder with its decoder handle; the reply builder reads
    // the update FIFO through state.fd_fifo.
    explicit ControlLoop(const Context& ctx);

    // The bound control socket, with its receive time-out set.
    void setSocket(int sockfd) { sockfd_ = sockfd; }

    void iteration();
    void run(const std::atomic<bool>* stop = nullptr);

    const std::uint8_t* buffer() const { return buf_; }

  private:
    Context ctx_;
    int sockfd_ = -1;
    StatusReply reply_;
    // The received datagram and then the reply built over it. Bytes no datagram
    // has reached yet go out as zero.
    std::uint8_t buf_[kStatusBytes] = {};
    sockaddr_in their_addr_{};
    bool have_peer_ = false;
};

}  // namespace quorvel
