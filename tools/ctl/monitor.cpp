// quorvel-ctl monitor: the live stream of two inputs, to a WAV file or as raw
// PCM to standard output.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "audio_sink.h"
#include "cli.h"
#include "control_client.h"
#include "format.h"

namespace quorvel::ctl {

namespace p = protocol;

namespace {

using Clock = std::chrono::steady_clock;

// The stream stops after 10 blocks without a "p"; one every few blocks, and at
// least every 100 ms, keeps it going whatever the block rate.
constexpr int kKeepAliveEveryBlocks = 3;
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(100);

struct MonitorArgs {
    long left = -1, right = -1, mono = -1;
    std::string output = "-";
    double seconds = 0;  // 0: until interrupted
};

// Every argument takes a value.
bool parseArgs(const std::vector<std::string>& args, MonitorArgs& m) {
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        const std::string v = has_value ? args[i + 1] : "";
        if ((a == "--left" || a == "--right" || a == "--mono") && has_value) {
            long n = 0;
            if (!parseNumber(v, 0, kMaxChannels - 1, n)) {
                complain("monitor: " + a + " takes an input channel from 0 to 31, not '" + v + "'");
                return false;
            }
            (a == "--left" ? m.left : a == "--right" ? m.right : m.mono) = n;
        } else if ((a == "-o" || a == "--output") && has_value) {
            m.output = v;
        } else if (a == "--seconds" && has_value) {
            char* end = nullptr;
            m.seconds = std::strtod(v.c_str(), &end);
            if (*end != '\0' || !(m.seconds > 0)) {
                complain("monitor: --seconds takes a positive number, not '" + v + "'");
                return false;
            }
        } else {
            complain("monitor: unknown or incomplete argument '" + a + "'");
            return false;
        }
    }
    if (m.mono >= 0 && (m.left >= 0 || m.right >= 0)) {
        complain("monitor: --mono and --left/--right exclude each other");
        return false;
    }
    return true;
}

// Selects the monitored inputs on the service; s ends up as the latest status.
bool selectInputs(ControlClient& client, const MonitorArgs& m, p::Status& s, std::string& error) {
    auto ask = [&](const std::string& text) { return client.ask(text, s, error); };
    if (m.mono >= 0) {
        // rec_listen_N toggles: sent while N is already monitored, it turns it off.
        if (s.rec_listen != m.mono && !ask(p::kRecListen + std::to_string(m.mono))) return false;
        if (s.rec_listen != m.mono) {
            error = "the service did not select input " + std::to_string(m.mono);
            return false;
        }
        return true;
    }
    if (m.left < 0 && m.right < 0) return true;
    // The pair is heard only while the single-channel monitor is off.
    if (s.rec_listen >= 0 && !ask(std::string(p::kRecListen) + "-1")) return false;
    if (m.left >= 0 && !ask(p::kListenLeft + std::to_string(m.left))) return false;
    if (m.right >= 0 && !ask(p::kListenRight + std::to_string(m.right))) return false;
    if (s.rec_listen != -1 || (m.left >= 0 && s.listen_left != m.left) ||
        (m.right >= 0 && s.listen_right != m.right)) {
        // The service narrows a choice to the channels the interface granted.
        error = "the service did not select the inputs: it monitors " +
                std::to_string(s.listen_left) + " and " + std::to_string(s.listen_right);
        return false;
    }
    return true;
}

}  // namespace

int runMonitor(const Options& opt) {
    MonitorArgs m;
    if (!parseArgs(opt.args, m)) return kExitUsage;
    const bool raw = m.output == "-";
    if (raw && ::isatty(STDOUT_FILENO)) {
        complain(
            "monitor: will not write audio to a terminal; give -o FILE.wav, or pipe it "
            "into aplay");
        return kExitUsage;
    }
    installStopHandlers();

    ControlClient control(opt.timeout_ms);
    std::string error;
    p::Status s;
    if (!control.open(opt.host, opt.port, error) || !control.ask(kPollText, s, error) ||
        !selectInputs(control, m, s, error)) {
        complain(error);
        return kExitFailed;
    }
    if (s.rate == 0) {
        complain("the service reports no sample rate");
        return kExitFailed;
    }
    const std::uint32_t rate = s.rate;
    const std::string source = s.rec_listen >= 0 ? "input " + std::to_string(s.rec_listen)
                                                 : "inputs " + std::to_string(s.listen_left) +
                                                       " and " + std::to_string(s.listen_right);

    AudioSink sink;
    if (raw) {
        sink.openRaw(STDOUT_FILENO);
        std::fprintf(stderr,
                     "quorvel-ctl: %s as raw PCM, S16_LE, 2 channels, %u Hz (aplay -t raw -f "
                     "S16_LE -c 2 -r %u)\n",
                     source.c_str(), rate, rate);
    } else if (!sink.openWav(m.output, rate, error)) {
        complain(error);
        return kExitFailed;
    }

    UdpLink stream;
    if (!stream.open(opt.host, opt.stream_port, error)) {
        complain(error);
        return kExitFailed;
    }
    const std::uint8_t start = p::kStreamStart;
    const std::uint8_t stop = p::kStreamStop;
    const std::uint64_t limit_bytes =
        m.seconds > 0 ? static_cast<std::uint64_t>(m.seconds * rate) * 4u : 0;

    int status = kExitOk;
    std::uint8_t block[p::kStreamDatagramBytes + 1];
    auto last_start = Clock::now();
    auto last_data = last_start;
    bool started = false;
    bool gap_reported = false;
    int since_start = 0;
    if (!stream.send(&start, 1, error)) {
        complain(error);
        return kExitFailed;
    }
    while (!stopRequested() && (limit_bytes == 0 || sink.dataBytes() < limit_bytes)) {
        std::size_t size = 0;
        const auto got = stream.receive(block, sizeof block, size, 100, error);
        const auto now = Clock::now();
        if (got == UdpLink::Received::kError) {
            complain(error);
            status = kExitFailed;
            break;
        }
        if (got == UdpLink::Received::kData && size == p::kStreamDatagramBytes) {
            started = true;
            gap_reported = false;
            last_data = now;
            ++since_start;
            std::size_t bytes = size;
            if (limit_bytes > 0 && sink.dataBytes() + bytes > limit_bytes)
                bytes = static_cast<std::size_t>(limit_bytes - sink.dataBytes());
            if (!sink.write(block, bytes, error)) {
                complain(error);
                status = error == "the output was closed" ? kExitOk : kExitFailed;
                break;
            }
        }
        if (since_start >= kKeepAliveEveryBlocks || now - last_start >= kKeepAliveInterval) {
            if (!stream.send(&start, 1, error)) {
                complain(error);
                status = kExitFailed;
                break;
            }
            last_start = now;
            since_start = 0;
        }
        const auto silent = now - last_data;
        if (silent >= std::chrono::milliseconds(opt.timeout_ms)) {
            if (!started) {
                complain("no stream from " + stream.name() + " within " +
                         std::to_string(opt.timeout_ms) +
                         " ms: the capture device may not be running, or another client holds "
                         "the stream");
                status = kExitFailed;
                break;
            }
            if (!gap_reported) {
                complain("the stream has paused; waiting for it");
                gap_reported = true;
            }
        }
    }
    // Stop the stream; a second "s" in case the first is lost on the way.
    stream.send(&stop, 1, error);
    stream.send(&stop, 1, error);
    if (!sink.finish(error)) {
        complain(error);
        status = kExitFailed;
    }
    const std::uint64_t frames = sink.dataBytes() / 4u;
    std::fprintf(stderr, "quorvel-ctl: %llu frames (%s) at %u Hz from %s%s%s\n",
                 static_cast<unsigned long long>(frames),
                 formatPosition(static_cast<std::uint32_t>(frames), rate).c_str(), rate,
                 source.c_str(), raw ? "" : " to ", raw ? "" : m.output.c_str());
    return status;
}

}  // namespace quorvel::ctl
