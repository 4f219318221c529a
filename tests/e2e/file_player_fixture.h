#pragma once

// The file player's end-to-end fixture: the service on the virtual interface
// with 8 outputs at 48 kHz keeping every frame played, an empty stick at
// /media/usb0, and the app browsing it through the status paging.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "harness.h"
#include "protocol/little_endian.h"
#include "support/udp.h"
#include "support/vif_harness.h"

namespace quorvel::e2e {

using test::UdpPeer;

constexpr int kChannels = 8;  // the interface's outputs in these tests
constexpr int kLeft = 4;
constexpr int kRight = 5;
inline const std::string kStick = "/media/usb0";
// The interface's speed factor while files play. The service built with
// ThreadSanitizer runs many times slower: the interface runs at real time there.
#if defined(__SANITIZE_THREAD__)
constexpr int kPlaySpeed = 1;
#else
constexpr int kPlaySpeed = 2;
#endif

struct Entry {
    std::string name;
    int kind;
    std::uint32_t length;
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.name << ", kind " << e.kind << ", length " << e.length << "}";
}

// A run of frames in which the two play channels sound (silent gaps shorter
// than a block inside it are part of it).
struct Segment {
    std::size_t first, frames;
};

inline std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t off) {
    return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
           static_cast<std::uint32_t>(b[off + 2]) << 16 |
           static_cast<std::uint32_t>(b[off + 3]) << 24;
}

class FilePlayerE2E : public ::testing::Test {
  protected:
    // On a failure, the service's last lines (without the teardown's 128 each).
    void TearDown() override {
        if (!HasFailure() || !svc) return;
        std::vector<std::string> shown;
        for (const std::string& line : svc->lines())
            if (line.rfind("emptybuffer ", 0) != 0) shown.push_back(line);
        const std::size_t first = shown.size() > 80 ? shown.size() - 80 : 0;
        std::string text;
        for (std::size_t i = first; i < shown.size(); ++i) text += shown[i] + "\n";
        ADD_FAILURE() << "the service's last lines:\n" << text;
    }

    // The interface: 8 outputs at 48 kHz, running `speed` times real time,
    // keeping every frame played. An empty stick.
    //
    // The player must produce faster than the device plays, above all at the
    // start of a file: after the pre-roll the engine reaches the first block
    // about two periods later whether it is ready or not. kPlaySpeed leaves a
    // sanitizer build on a loaded machine a wide margin.
    void setUpInterface(int speed) {
        control.set("playback.channels", std::to_string(kChannels));
        control.set("rates", "48000");
        control.set("speed", std::to_string(speed));
        control.set("playback.sink", control.file("sink.raw"));
        for (const auto& e : std::filesystem::directory_iterator(kStick))
            std::filesystem::remove_all(e.path());
    }
    void startService() {
        svc = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 20000));
        ASSERT_TRUE(svc->waitForLine("Play initialized", 20000));
        ASSERT_TRUE(svc->waitForLine("playlistlength", 20000));
    }

    // The replies that have arrived, in order (the service also sends on its own).
    std::vector<std::vector<std::uint8_t>> pending() {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto r = app.receive(0); !r.empty(); r = app.receive(0)) out.push_back(std::move(r));
        return out;
    }
    // Sends text and returns the first reply that comes after it.
    std::vector<std::uint8_t> status(const std::string& text = "status") {
        pending();
        app.sendTo(kControlPort, text);
        std::vector<std::uint8_t> reply = app.receive(3000);
        if (reply.size() != 512) {
            ADD_FAILURE() << "no status reply to " << text;
            reply.assign(512, 0);
        }
        return reply;
    }
    // Polls the status until done(reply) holds, within timeout_ms.
    bool waitForStatus(const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                       int timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (done(status())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool waitForPlaymode(int mode, int timeout_ms) {
        return waitForStatus([mode](const auto& r) { return r[30] == mode; }, timeout_ms);
    }

    // The media list as the paging delivers it, one entry per reply, taken
    // from every reply in order over full cycles: two after the first, and
    // more while a cycle carries a file without its length (the length probe
    // measures beside the replies, and a loaded machine may keep it a while),
    // within 15 s. A file that cannot be opened keeps kind 1 to the end.
    std::vector<Entry> pagedList() {
        std::map<int, Entry> entries;
        int cycles = 0;
        int previous = 0;
        bool unmeasured = false;       // in the cycle under way
        bool last_unmeasured = false;  // in the last whole cycle
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (int i = 0; i < 300 && (cycles < 3 ||
                                    (last_unmeasured && std::chrono::steady_clock::now() < until));
             ++i) {
            app.sendTo(kControlPort, "status");
            std::vector<std::vector<std::uint8_t>> replies;
            replies.push_back(app.receive(3000));
            for (auto& r : pending()) replies.push_back(std::move(r));
            for (const auto& r : replies) {
                if (r.size() != 512) continue;
                const int counter = signedByte(r[127]);
                if (counter == -1 && previous != -1) {
                    ++cycles;
                    last_unmeasured = unmeasured;
                    unmeasured = false;
                }
                if (counter >= 0 && cycles > 0) {
                    std::string name(reinterpret_cast<const char*>(r.data() + 256));
                    entries[counter] = {name, r[511], u32(r, 506)};
                    unmeasured = unmeasured || r[511] == 1;
                }
                previous = counter;
            }
        }
        std::vector<Entry> out;
        out.reserve(entries.size());
        for (const auto& [index, e] : entries) out.push_back(e);
        return out;
    }

    std::vector<std::int32_t> played() { return test::vif::readSamples(control.file("sink.raw")); }
    // Waits until the play channels have sounded, within timeout_ms.
    void waitUntilSounding(int timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (sounding(played()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // True when every channel but the two play channels is silent throughout.
    static bool silentElsewhere(const std::vector<std::int32_t>& s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const int c = static_cast<int>(i % kChannels);
            if (c != kLeft && c != kRight && s[i] != 0) return false;
        }
        return true;
    }
    static std::vector<Segment> sounding(const std::vector<std::int32_t>& s) {
        std::vector<Segment> out;
        const std::size_t frames = s.size() / kChannels;
        std::size_t last = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            if (s[f * kChannels + kLeft] == 0 && s[f * kChannels + kRight] == 0) continue;
            if (out.empty() || f - last > 2048)
                out.push_back({f, 1});
            else
                out.back().frames = f - out.back().first + 1;
            last = f;
        }
        return out;
    }
    static std::int32_t at(const std::vector<std::int32_t>& s, std::size_t frame, int channel) {
        return s[frame * kChannels + channel];
    }

    test::vif::ControlDir control;
    UdpPeer app;
    std::unique_ptr<ServiceProcess> svc;
};

}  // namespace quorvel::e2e
