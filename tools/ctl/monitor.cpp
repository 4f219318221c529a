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

// The stream stops after p::kStreamKeepAliveBlocks blocks without a "p"; one
// every few blocks, and at least every p::kStreamKeepAliveMs, keeps it going
// whatever the block rate.
constexpr int kKeepAliveEveryBlocks = 3;
// The comparison is strict so that the count alone brings the next start byte before the service's
// block limit is reached.
static_assert(kKeepAliveEveryBlocks < p::kStreamKeepAliveBlocks);
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(p::kStreamKeepAliveMs);

// A channel left at -1 was not given, which wanted() reads as "leave that side as it is".
struct MonitorArgs {
    long left = -1, right = -1, mono = -1;  // wire numbers (from 0)
    std::string output = "-";
    double seconds = 0;  // 0: until interrupted
    bool keep = false;
};

// Inputs are given counted from 1, as on the interface.
bool parseArgs(const Args& args, MonitorArgs& m) {
    // The first letter of the name picks the field, and the number is stored one lower: --left 1
    // gives left = 0.
    for (const char* name : {"left", "right", "mono"}) {
        if (!args.has(name)) continue;
        long n = 0;
        if (!parseNumber(args.value(name), 1, p::kMaxChannels, n)) {
            complain(std::string("monitor: --") + name + " takes an input from 1 to 32, not '" +
                     args.value(name) + "'");
            return false;
        }
        (name[0] == 'l' ? m.left : name[0] == 'r' ? m.right : m.mono) = n - 1;
    }
    // With -o and a positional output excluding each other, at most one of the two assignments
    // below runs; with neither, output stays "-".
    if (args.positional.size() > 1 || (args.has("output") && !args.positional.empty())) {
        complain("monitor: give one output, -o FILE.wav, FILE.wav or - (standard output)");
        return false;
    }
    if (args.has("output")) m.output = args.value("output");
    if (!args.positional.empty()) m.output = args.positional[0];
    if (args.has("seconds")) {
        const std::string& v = args.value("seconds");
        char* end = nullptr;
        m.seconds = std::strtod(v.c_str(), &end);
        // The end pointer must reach the terminator, so "10s" is refused. Writing !(x > 0) also
        // refuses NaN, which x <= 0 would let through, and the upper bound refuses infinity and
        // keeps the byte limit in streamTo() well inside 64 bits.
        if (v.empty() || *end != '\0' || !(m.seconds > 0) || m.seconds > 1e7) {
            complain("monitor: --seconds takes a positive number of seconds, not '" + v + "'");
            return false;
        }
    }
    m.keep = args.has("keep");
    if (m.mono >= 0 && (m.left >= 0 || m.right >= 0)) {
        complain("monitor: --mono and --left/--right exclude each other");
        return false;
    }
    return true;
}

// What the service monitors.
struct Choice {
    // A negative mono means the pair is heard. Comparison covers all three fields, so the pair
    // counts even while a single input is monitored.
    int left = 0, right = 0, mono = -1;
    explicit Choice(const p::Status& s)
        : left(s.listen_left), right(s.listen_right), mono(s.rec_listen) {}
    bool operator==(const Choice&) const = default;
};

// Makes the service monitor what choice says; s ends up as the latest status.
bool applyChoice(ControlClient& client, const Choice& choice, p::Status& s, std::string& error) {
    // Each request updates s, so the comparisons below work on the state the previous request
    // left. Just the differences are sent: going from left 0, right 1, mono 4 to left 2, right 1,
    // mono -1 takes two requests, mono off and then left.
    auto ask = [&](const std::string& text) { return client.ask(text, s, error); };
    // The pair is heard only while the single-channel monitor is off, and
    // rec_listen_N toggles: sent while N is monitored, it turns it off.
    if (choice.mono < 0 && s.rec_listen >= 0 && !ask(std::string(p::kRecListen) + "-1"))
        return false;
    if (s.listen_left != choice.left && !ask(p::kListenLeft + std::to_string(choice.left)))
        return false;
    if (s.listen_right != choice.right && !ask(p::kListenRight + std::to_string(choice.right)))
        return false;
    if (choice.mono >= 0 && s.rec_listen != choice.mono &&
        !ask(p::kRecListen + std::to_string(choice.mono)))
        return false;
    // A reply alone does not prove the choice was taken, so the last status is compared with it.
    if (Choice(s) == choice) return true;
    // The service narrows a choice to the channels the interface granted.
    error = "the service did not select the inputs: it monitors " +
            (s.rec_listen >= 0 ? "input " + std::to_string(channelNumber(s.rec_listen))
                               : "inputs " + std::to_string(channelNumber(s.listen_left)) +
                                     " and " + std::to_string(channelNumber(s.listen_right)));
    return false;
}

// The choice the arguments ask for, starting from what is monitored now.
Choice wanted(const MonitorArgs& m, const p::Status& s) {
    // Without channel options the result equals the current state, so nothing is sent and nothing
    // needs putting back. With --left 3 alone, left becomes 2, right stays and the single-channel
    // monitor goes off.
    Choice c(s);
    if (m.mono >= 0) {
        c.mono = static_cast<int>(m.mono);
    } else if (m.left >= 0 || m.right >= 0) {
        c.mono = -1;
        if (m.left >= 0) c.left = static_cast<int>(m.left);
        if (m.right >= 0) c.right = static_cast<int>(m.right);
    }
    return c;
}

// Streams the monitored inputs in s to the output until the time is up, the
// output closes or a signal comes.
int streamTo(const Options& opt, const MonitorArgs& m, bool raw, const p::Status& s) {
    std::string error;
    // A rate of 0 would also make the byte limit below 0, which means no limit.
    if (s.rate == 0) {
        complain("the service reports no sample rate");
        return kExitFailed;
    }
    const std::uint32_t rate = s.rate;
    const std::string source = s.rec_listen >= 0
                                   ? "input " + std::to_string(channelNumber(s.rec_listen))
                                   : "inputs " + std::to_string(channelNumber(s.listen_left)) +
                                         " and " + std::to_string(channelNumber(s.listen_right));

    AudioSink sink;
    if (raw) {
        sink.openRaw(STDOUT_FILENO);
        // Standard output carries the samples, so messages go to standard error.
        std::fprintf(stderr,
                     "quorvel-ctl: %s as raw PCM, S16_LE, 2 channels, %u Hz (aplay -t raw -f "
                     "S16_LE -c 2 -r %u)\n",
                     source.c_str(), rate, rate);
    } else if (!sink.openWav(m.output, rate, error)) {
        return failWith(error);
    }

    // The stream is opened after the sink, so an output that cannot be opened fails before the
    // service is asked to send.
    UdpLink stream;
    if (!stream.open(opt.host, opt.stream_port, error)) return failWith(error);
    const std::uint8_t start = p::kStreamStart;
    const std::uint8_t stop = p::kStreamStop;
    // The product is cut to whole frames before the 4 bytes per frame (two 16-bit samples) are
    // applied: 1.5 s at 48000 Hz is 72000 frames, 288000 bytes.
    const std::uint64_t limit_bytes =
        m.seconds > 0 ? static_cast<std::uint64_t>(m.seconds * rate) * 4u : 0;

    int status = kExitOk;
    // The spare byte lets a datagram that is too long show a size other than a whole block, so the
    // size check below drops it.
    std::uint8_t block[p::kStreamDatagramBytes + 1];
    auto last_start = Clock::now();
    auto last_data = last_start;
    bool started = false;
    bool gap_reported = false;
    int since_start = 0;
    if (!stream.send(&start, 1, error)) return failWith(error);
    // The limit counts audio bytes, not elapsed time, so a pause in the stream does not shorten
    // the recording.
    while (!stopRequested() && (limit_bytes == 0 || sink.dataBytes() < limit_bytes)) {
        std::size_t size = 0;
        const auto got = stream.receive(block, sizeof block, size, 100, error);
        const auto now = Clock::now();
        if (got == UdpLink::Received::kError) {
            complain(error);
            status = kExitFailed;
            break;
        }
        // Datagrams of another size neither reach the sink nor reset the silence timer.
        if (got == UdpLink::Received::kData && size == p::kStreamDatagramBytes) {
            started = true;
            gap_reported = false;
            last_data = now;
            ++since_start;
            std::size_t bytes = size;
            // The last block is cut to what is left, which then ends the loop.
            if (limit_bytes > 0 && sink.dataBytes() + bytes > limit_bytes)
                bytes = static_cast<std::size_t>(limit_bytes - sink.dataBytes());
            if (!sink.write(block, bytes, error)) {
                complain(error);
                // A reader that closes the pipe is a normal end. The case is recognised by the
                // message text, so this string must match the one the sink sets.
                status = error == "the output was closed" ? kExitOk : kExitFailed;
                break;
            }
        }
        // The time condition also holds while no blocks arrive, so start bytes keep going out
        // during a pause.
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
            // Silence before the first block is a failure; after it, a pause that is reported once
            // until data returns.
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
    // Loop exits after an error come through here too, so the output is still finished.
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

}  // namespace

int runMonitor(const Options& opt, const Args& args) {
    MonitorArgs m;
    if (!parseArgs(args, m)) return kExitUsage;
    const bool raw = m.output == "-";
    if (raw && ::isatty(STDOUT_FILENO)) {
        complain(
            "monitor: will not write audio to a terminal; give -o FILE.wav, or pipe it "
            "into aplay");
        return kExitUsage;
    }
    ControlClient control(opt.timeout_ms, opt.kind);
    p::Status s;
    if (!startSession(opt, control, s)) return kExitFailed;
    std::string error;
    const Choice before(s);
    // s still holds the state found at the start, which before keeps for restore().
    const Choice chosen = wanted(m, s);
    // Puts back what was monitored before, unless asked to keep the choice.
    auto restore = [&]() {
        if (m.keep || before == chosen) return true;
        // Streaming may have lasted long, so a fresh status is polled for applyChoice() to compare
        // against.
        p::Status now;
        std::string why;
        if (control.ask(p::kPollText, now, why) && applyChoice(control, before, now, why))
            return true;
        complain("could not put the monitor choice back: " + why);
        return false;
    };
    if (!applyChoice(control, chosen, s, error)) {
        complain(error);
        // Some requests may have succeeded before the failure, so the old choice is put back here
        // too.
        restore();
        return kExitFailed;
    }
    int status = streamTo(opt, m, raw, s);
    // restore() stands first so that it runs whatever the stream's result.
    if (!restore() && status == kExitOk) status = kExitFailed;
    return status;
}

}  // namespace quorvel::ctl
