#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/context.h"
#include "common/udp_socket.h"
#include "control/status_reply.h"

namespace quorvel {

// Puts the operator's choices in force as far as the devices' channels go: the
// arming mask and the channel selections are the choices narrowed to the
// channel counts granted now, and are the choices again once the channels are
// back.
void applyClamps(EngineState& s);
// The selections in force become the operator's choices (the defaults at
// start-up).
void chooseSelectionsInForce(EngineState& s);

// Whether a datagram came from the board itself (127.0.0.0/8).
bool isLoopback(const sockaddr_in& from);

// The clients of the local status port: each heard within the expiry keeps a
// place and gets every status reply. When the places are full, a new client
// gets none until a place is free again: no client can push another out.
class LocalClients {
  public:
    LocalClients(int places, unsigned expiry_ms) : places_(places), expiry_ms_(expiry_ms) {}

    void heard(const sockaddr_in& from, std::uint64_t now_ms);
    // Forgets the clients not heard within the expiry; the rest, in order of places.
    const std::vector<sockaddr_in>& current(std::uint64_t now_ms);

  private:
    struct Place {
        sockaddr_in addr;
        std::uint64_t heard_ms;
    };
    std::vector<Place> places_in_use_;
    std::vector<sockaddr_in> current_;
    int places_;
    unsigned expiry_ms_;
};

// The control loop on the main thread. Each iteration waits for the app's
// datagrams on the control port, then handles every one already waiting (up
// to a bound) as an iteration of its own: the commands it holds, the clamps,
// and a status reply built over it to its sender. Without one, the reply goes
// to the last sender. Datagrams on the local status port are applied in the
// same iteration, before its reply, and every reply also goes to the local
// clients.
class ControlLoop {
  public:
    // Creates the reply builder with its decoder handle; the reply builder reads
    // the update FIFO through state.fd_fifo.
    explicit ControlLoop(const Context& ctx);

    // The bound control socket.
    void setSocket(int sockfd) { sockfd_ = sockfd; }
    // The bound local status port, or -1 without one.
    void setLocalSocket(int sockfd) { local_fd_ = sockfd; }
    // A signalfd of the stop signals: once one is read, run() returns after
    // the iteration.
    void setStopSignals(int fd) { stop_fd_ = fd; }
    bool stopRequested() const { return stop_requested_; }

    void iteration();
    void run(const std::atomic<bool>* stop = nullptr);

    const std::uint8_t* buffer() const { return buf_; }
    bool hasPeer() const { return have_peer_; }

  private:
    // Waits up to the receive time-out for a datagram on the control port,
    // applying those of the local port as they come. True when one is waiting.
    bool waitForControlDatagram();
    // Receives one waiting control datagram into buf_; false when none is waiting.
    bool receiveControlDatagram();
    // Applies the local datagrams waiting, up to what this iteration may still take.
    void takeLocalDatagrams();
    void takeStopSignal();
    void replyAndSend();

    Context ctx_;
    int sockfd_ = -1;
    int local_fd_ = -1;
    int stop_fd_ = -1;
    bool stop_requested_ = false;
    StatusReply reply_;
    // The received datagram and then the reply built over it. Bytes no datagram
    // has reached yet go out as zero.
    std::uint8_t buf_[kStatusBytes] = {};
    // A local datagram: its text only; the reply's bytes are the app's.
    char local_buf_[kStatusBytes] = {};
    // The reply as the local clients get it.
    std::uint8_t local_reply_[kStatusBytes] = {};
    sockaddr_in their_addr_{};
    bool have_peer_ = false;
    LocalClients locals_;
    int local_taken_ = 0;  // in this iteration
};

}  // namespace quorvel
