#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/handles.h"

namespace quorvel {

// The monitor stream: for the newest captured block it sends two input
// channels as 16-bit stereo to the client that asked with "p" (ten blocks per
// "p", until "s"). The record meters are raised by the capture engine
// (raiseRecordMeters), from each block while it is still in the cache.
class MonitorStream {
  public:
    explicit MonitorStream(const Context& ctx);

    // Once: the datagram buffer and the socket with its 1 ms receive time-out.
    // False, with the message printed, when either cannot be set up; the
    // service then ends.
    bool open();
    // The local port the socket is bound to.
    std::uint16_t port() const;
    // The socket itself, for tests that drive it without its 1 ms time-out.
    int socket() const { return sockfd_.get(); }

    // One handled block: waits on streamready, skips to the newest block, takes
    // at most one request (without waiting for one), sends the block while
    // streaming.
    void step();
    // Not streaming, a block needs nothing of this thread: it sleeps until a
    // datagram arrives (or stop is set), passing over the blocks captured
    // meanwhile; the next step() then takes the request with the next block.
    void restUntilRequest(const std::atomic<bool>* stop = nullptr);
    // Steps, resting between the blocks while not streaming.
    void run(const std::atomic<bool>* stop = nullptr);

    bool streaming() const { return audiorunmode_ == kStreaming; }

  private:
    void handleBlock(int bs);

    Context ctx_;
    std::unique_ptr<std::uint8_t[]> stream_buffer_;
    UniqueFd sockfd_;
    // audiorunmode: whether a client is being sent the stream.
    static constexpr int kStreamIdle = 0;
    static constexpr int kStreaming = 1;
    int audiorunmode_ = kStreamIdle;
    int timeoutc_ = 0;
    sockaddr_in send_addr_{};
    std::uint8_t buf_[512] = {};
};

// Raises meter_rec from one captured block of g's layout to its positive peaks
// (the top 16 bits of each sample); the entries from g.channels up read 0.
void raiseRecordMeters(EngineState& s, const std::uint8_t* block, DeviceGeometry g);

}  // namespace quorvel
