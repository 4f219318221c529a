// The monitor stream's request handling: arbitrary datagrams from two clients
// on loopback, interleaved with captured blocks, while the channel selection,
// the device's channel count (a re-open) and the newest slot change under it.
// Checked against the stream's rules block by block: one 8192-byte datagram
// per streaming block, only to the client whose "p" started the stream, ten
// blocks of keep-alive, "s" after its block; the channels sent are inside the
// frame; the meters of absent channels read 0; nothing outside the ring is read.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "record/monitor_stream.h"

namespace {

using namespace quorvel;

using Input = fuzz::ByteReader;

// A client socket on 127.0.0.1, non-blocking.
struct Client {
    Client() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            std::abort();
        int size = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    void send(std::uint16_t port, const std::uint8_t* bytes, std::size_t n) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // One datagram into buf, waiting at most wait_ms; its size, or -1.
    long receive(std::uint8_t* buf, std::size_t n, int wait_ms) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return -1;
        return ::recv(fd, buf, n, 0);
    }
    int fd = -1;
};

bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
}

// The samples of the slot at offset, frame after frame at stride bytes: the
// sample of channel c carries c in its top 16 bits, so a stream datagram names
// the channels it was taken from.
void fillSlot(std::uint8_t* ring, int offset, int stride) {
    std::uint8_t* slot = ring + offset;
    const int channels = stride / 4;
    for (int f = 0; f < kBlockFrames; ++f)
        for (int c = 0; c < channels; ++c) {
            const std::uint32_t v = static_cast<std::uint32_t>(c) << 16 | (f & 0xFFFF);
            std::memcpy(slot + f * stride + 4 * c, &v, 4);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Rig* rig = [] {
        auto* r = new fuzz::Rig;
        fuzz::silenceStdout();
        r->settings.stream_port = 0;
        r->state.buffer.allocate(kRingBytes);
        return r;
    }();
    static Client a, b;
    static std::uint8_t dgram[65536];
    EngineState& s = rig->state;
    // A fresh stream for every input: idle, with the 32-channel geometry.
    s.rec_geometry = kFullGeometry;
    for (auto& g : s.slot_geometry) g = kFullGeometry;
    s.buffer_n = 0;
    s.rec_listen = -1;
    s.listen_channel[0] = 6;
    s.listen_channel[1] = 7;
    s.streamready.reset();
    fillSlot(s.buffer.get(), 0, 4 * kMaxChannels);
    MonitorStream stream(rig->ctx);
    if (!stream.open()) std::abort();
    ::fcntl(stream.socket(), F_SETFL, O_NONBLOCK);
    const std::uint16_t port = stream.port();
    while (a.receive(dgram, sizeof dgram, 0) >= 0 || b.receive(dgram, sizeof dgram, 0) >= 0) {
    }

    // The rules, as the app relies on them.
    bool streaming = false;
    int keepalive = 0;
    const Client* destination = nullptr;

    Input in{data, size};
    for (int ops = 0; ops < 48 && !in.done(); ++ops) {
        const std::uint8_t op = in.next();
        const Client* sender = nullptr;
        std::uint8_t first = 0;
        std::size_t length = 0;
        switch (op % 5) {
            case 0:  // a block without a request
                break;
            case 1:
            case 2: {  // a request from one of the clients, then a block
                sender = op % 5 == 1 ? &a : &b;
                const std::uint8_t n = in.next();
                // 255: a datagram beyond the 511 bytes read, padded with its last byte.
                length = n == 255 ? 600 + in.next() * 200u : n;
                std::size_t k = 0;
                for (; k < std::min<std::size_t>(length, 255) && !in.done(); ++k)
                    dgram[k] = in.next();
                std::memset(dgram + k, k > 0 ? dgram[k - 1] : 'p', length - k);
                first = dgram[0];
                sender->send(port, dgram, length);
                if (!readable(stream.socket(), 1000)) std::abort();
                break;
            }
            case 3: {  // the app moves the selection, within what the commands can store
                const std::uint8_t which = in.next();
                if (which & 1) {
                    std::int32_t v;
                    std::uint8_t raw[4] = {in.next(), in.next(), in.next(), in.next()};
                    std::memcpy(&v, raw, 4);
                    s.rec_listen = (which & 2) ? v : static_cast<std::int8_t>(raw[0]);
                } else {
                    s.listen_channel[(which >> 1) & 1] = in.next();
                }
                continue;
            }
            case 4: {  // a re-open granted another count, published whole
                const int channels = 1 + in.next() % kMaxChannels;
                const std::uint8_t how = in.next();
                if ((how & 1) == 0) (void)in.next();  // once the lagging stride's byte
                const int stride = 4 * channels;
                // As the capture engine does: the slot's layout, then the slot.
                s.rec_geometry = DeviceGeometry::of(channels);
                const int slot = (how >> 1) % kRingBlocks;
                s.slot_geometry[slot] = DeviceGeometry::of(channels);
                s.buffer_n = captureSlotOffset(slot);
                fillSlot(s.buffer.get(), s.buffer_n, stride);
                continue;
            }
        }
        // One to three blocks waiting: only the newest is handled.
        for (int k = 0; k <= op / 5 % 3; ++k) s.streamready.post();
        // The newest block, in the layout it was captured with.
        const DeviceGeometry g = s.slot_geometry[s.buffer_n / kMaxBlockBytes].load();
        const int channels = g.channels;
        const int stride = g.stride;
        const int single = s.rec_listen;
        const int left_choice = single >= 0 ? single : int{s.listen_channel[0].load()};
        const int right_choice = single >= 0 ? single : int{s.listen_channel[1].load()};
        stream.step();
        if (s.streamready.value() != 0) __builtin_trap();

        // The rules for this block.
        const bool request = sender != nullptr && length > 0;
        const std::uint8_t r = request ? first : 't';
        const bool sent = streaming;
        const Client* to = destination;
        if (!request && keepalive > 0) --keepalive;
        if (r == 'p') keepalive = 10;
        if (streaming) {
            if (r == 's' || keepalive == 0) streaming = false;
        } else if (r == 'p') {
            destination = sender;
            streaming = true;
        }
        if (stream.streaming() != streaming) __builtin_trap();

        for (const Client* c : {&a, &b}) {
            const bool expected = sent && c == to;
            const long got = c->receive(dgram, sizeof dgram, expected ? 1000 : 0);
            if (expected != (got >= 0)) __builtin_trap();
            if (got < 0) continue;
            if (got != protocol::kStreamDatagramBytes) __builtin_trap();
            if (c->receive(dgram + protocol::kStreamDatagramBytes,
                           sizeof dgram - protocol::kStreamDatagramBytes, 0) >= 0)
                __builtin_trap();
            // Every frame names a channel of the frame; a valid choice is the one heard.
            const int in_frame = std::min(channels, stride / 4);
            for (int f = 0; f < kBlockFrames; ++f) {
                const int left = dgram[4 * f] | dgram[4 * f + 1] << 8;
                const int right = dgram[4 * f + 2] | dgram[4 * f + 3] << 8;
                if (left >= in_frame || right >= in_frame) __builtin_trap();
                if (left_choice < in_frame && left != left_choice) __builtin_trap();
                if (right_choice < in_frame && right != right_choice) __builtin_trap();
            }
        }
        for (int c = channels; c < kMaxChannels; ++c)
            if (s.meter_rec[c].load() != 0) __builtin_trap();
    }
    return 0;
}
