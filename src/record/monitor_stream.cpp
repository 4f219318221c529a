#include "record/monitor_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "common/end_process.h"
#include "common/meter_kernel.h"
#include "common/udp_socket.h"
#include "protocol/journal.h"
#include "protocol/protocol.h"
#include "record/sample_kernels.h"

namespace quorvel {

namespace {

// What a receive that brought no datagram counts as: neither start nor stop.
constexpr std::uint8_t kNoRequest = 't';

}  // namespace

MonitorStream::MonitorStream(const Context& ctx) : ctx_(ctx) {}

bool MonitorStream::open() {
    stream_buffer_.reset(new (std::nothrow) std::uint8_t[protocol::kStreamDatagramBytes]);
    if (!stream_buffer_) {
        say(Priority::kError, "stream_buffer allocation error\n");
        return false;
    }
    audiorunmode_ = kStreamIdle;
    sockfd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sockfd_) {
        sayErrno("Server-socket() sockfd error lol!");
        return false;
    }
    say(Priority::kDebug, "AudioServer-socket() sockfd is OK...\n");
    if (bindUdpSocket(sockfd_.get(), ctx_.settings.stream_port, ctx_.settings.stream_timeout_us) <
        0) {
        sayErrno("AudioServer-bind() error lol!");
        return false;
    }
    say(Priority::kDebug, "AudioServer-bind() is OK...\n");
    say(Priority::kDebug, "Audio socket initialized\n");
    return true;
}

std::uint16_t MonitorStream::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sockfd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void MonitorStream::step() {
    EngineState& s = ctx_.state;
    // Only the newest of several waiting blocks is handled.
    s.streamready.wait();
    while (s.streamready.value() != 0) s.streamready.wait();
    handleBlock(s.buffer_n.load());
}

void MonitorStream::handleBlock(int bs) {
    EngineState& s = ctx_.state;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // Without waiting: a request that comes a moment later is taken with the
    // next block, as one that comes after the receive's time-out would be.
    const ssize_t n = ::recvfrom(sockfd_.get(), buf_, sizeof buf_ - 1, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    // Nothing waiting, a failed receive and an empty datagram are all no
    // request. The count only matters while streaming, so it stops at 0.
    const std::uint8_t request = n > 0 ? buf_[0] : kNoRequest;
    if (n <= 0 && timeoutc_ > 0) --timeoutc_;
    if (request == protocol::kStreamStart) timeoutc_ = protocol::kStreamKeepAliveBlocks;

    if (audiorunmode_ == kStreaming) {
        // An advisory read (docs/data-races.md): the capture engine reads
        // into the ring 127 blocks after this one, so the datagram may take
        // part of a later block when this thread is held that long. The block is
        // read in the layout it was captured with, whatever a later open of
        // the interface published since.
        const int offset = std::clamp(bs, 0, captureSlotOffset(kRingBlocks - 1));
        const DeviceGeometry g = s.slot_geometry[offset / kMaxBlockBytes].load();
        const int stride = g.stride;
        const int channels = g.channels;
        const std::uint8_t* block = s.buffer.get() + offset;
        // rec_listen picks one channel for both sides; -1 (or any value below
        // it) means the pair listen_channel.
        const int single = s.rec_listen.load();
        int a = single > kRecListenOff ? single : s.listen_channel[0].load();
        int b = single > kRecListenOff ? single : s.listen_channel[1].load();
        const int top = std::max(channels, 1) - 1;
        a = std::min(a, top);
        b = std::min(b, top);
        stereo16(block, static_cast<std::size_t>(stride), a, b, kBlockFrames, stream_buffer_.get());
        if (::sendto(sockfd_.get(), stream_buffer_.get(), protocol::kStreamDatagramBytes, 0,
                     reinterpret_cast<const sockaddr*>(&send_addr_), sizeof send_addr_) < 0)
            sayErrno("AudioClient-sendto() error lol!");
        if (request == protocol::kStreamStop || timeoutc_ == 0) audiorunmode_ = kStreamIdle;
    } else if (request == protocol::kStreamStart) {
        send_addr_ = from;
        audiorunmode_ = kStreaming;
    }
}

void MonitorStream::restUntilRequest(const std::atomic<bool>* stop) {
    EngineState& s = ctx_.state;
    pollfd socket{sockfd_.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&socket, 1, static_cast<int>(ctx_.settings.stream_idle_wait_ms));
        // The blocks captured meanwhile are passed over, as step() skips to
        // the newest of several.
        while (s.streamready.tryWait()) {
        }
        // A datagram, or a failure that the next receive meets as no request.
        if (ready != 0) return;
        if (stop != nullptr && stop->load()) return;
    }
}

void MonitorStream::run(const std::atomic<bool>* stop) {
    auto stopped = [stop] { return stop != nullptr && stop->load(); };
    while (!stopped()) {
        if (!streaming()) {
            restUntilRequest(stop);
            if (stopped()) break;
        }
        step();
    }
}

void raiseRecordMeters(EngineState& s, const std::uint8_t* block, DeviceGeometry g) {
    std::int16_t peaks[kMaxChannels] = {};  // from 0: the positive peaks
    blockPeaks(block, g.stride, g.channels, kBlockFrames, peaks);
    for (int c = 0; c < kMaxChannels; ++c) {
        auto& meter = s.meter_rec[c];
        if (c >= g.channels)
            meter.store(0);
        else if (peaks[c] > meter.load())
            meter.store(peaks[c]);
    }
}

}  // namespace quorvel
