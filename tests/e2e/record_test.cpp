// The recording side of the service binary on the virtual interface: the
// capture engine, the track files it leaves, the monitor stream and what the
// status reports meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "pattern.h"
#include "protocol/protocol.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace quorvel::e2e {
namespace {

namespace vif = quorvel::vif;
using test::UdpPeer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;  // what the interface grants for the first request, 4800

class Recording : public ServiceOnInterface {};

TEST_F(Recording, ThirtyTwoChannelsBitForBitWithTheStatusShowingIt) {
    startService(4);
    // The device as the engine configured it.
    const auto hw = vif.events("capture", "hw_params");
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_EQ(hw[0].number("channels"), 32);
    EXPECT_EQ(hw[0].number("rate"), kRate);
    EXPECT_EQ(hw[0].number("buffer"), 8192);
    EXPECT_EQ(hw[0].number("periods"), 4);
    EXPECT_GE(svc->findLine("Rec buffer periodes: 4"), 0);

    auto reply = command("rec_select");  // arms all 32
    EXPECT_EQ(le32(&reply[2]), 0xFFFFFFFFu);
    EXPECT_EQ(le32(&reply[16]), kRate);
    const std::string prefix = record();
    EXPECT_TRUE(prefix.starts_with("track_")) << prefix;

    // While recording: the mode, the name, a growing position and the meters.
    // A pattern sample carries its channel in its top 5 bits: channels 0..15
    // are positive (meter byte 8c to 8c + 7), 16..31 negative (no peak: 255).
    reply = status();
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[128])), prefix);
    const std::uint32_t early = rectime(reply);
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames + 20 * 2048, 30000));
    reply = status();
    EXPECT_GT(rectime(reply), early);
    for (int c = 1; c < 16; ++c) {
        EXPECT_GE(reply[32 + c], 8 * c) << c;
        EXPECT_LE(reply[32 + c], 8 * c + 7) << c;
    }
    for (int c = 16; c < 32; ++c) EXPECT_EQ(reply[32 + c], 255) << c;
    stop();
    reply = status();
    EXPECT_EQ(reply[31], 0);
    EXPECT_EQ(rectime(reply), 0u);
    EXPECT_EQ(reply[96], 0);  // no block lost

    // One file per channel, whole blocks, the same frames in every file, each
    // frame after the one before.
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 32u);
    for (unsigned c = 0; c < 32; ++c) {
        const Track& t = tracks[c];
        SCOPED_TRACE(t.name);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02u.wav", c + 1);
        EXPECT_EQ(t.name, prefix + suffix);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.rate, kRate);
        EXPECT_EQ(t.size, 44u + t.data);
        EXPECT_GE(t.data, 3 * (2 * kHalfFrames + 20 * 2048));
        EXPECT_EQ(t.data % (3 * kBlock), 0u);
        EXPECT_EQ(t.data, tracks[0].data);
        EXPECT_TRUE(
            std::all_of(t.channel.begin(), t.channel.end(), [c](unsigned ch) { return ch == c; }));
        EXPECT_EQ(t.frame.front(), tracks[0].frame.front());
        EXPECT_TRUE(t.jumps().empty()) << "first jump at frame " << t.jumps().front();
    }
}

// An overrun costs at most a block, in place: nothing is closed.
TEST_F(Recording, AnXrunIsRecoveredInPlace) {
    startService(4);
    command("rec_toggle_0");
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames, 30000));
    const std::size_t from = svc->lines().size();
    vif.set("capture.xrun");
    ASSERT_TRUE(svc->waitForLine("Samples Lost!!! -32 ", 10000, from));
    const std::uint32_t at = rectime(status());
    ASSERT_TRUE(recordedAtLeast(at + kHalfFrames, 30000));
    EXPECT_EQ(svc->findLine("Audio-Stream-Exit ", from), -1);
    EXPECT_EQ(svc->findLine("Start Record loop!!!", from), -1);
    EXPECT_EQ(status()[96], 1);
    stop();
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 1u);
    const auto silent = static_cast<std::size_t>(
        std::count(tracks[0].silent.begin(), tracks[0].silent.end(), true));
    EXPECT_LE(silent, kBlock);
    EXPECT_EQ(silent % kBlock, 0u);
}

// An interface that is gone (every transfer failing) is closed and opened
// again after 3 s, and the recording goes on in the same files.
TEST_F(Recording, AGoneInterfaceIsOpenedAgainAfterThreeSecondsAndTheRecordingGoesOn) {
    startService(4);
    command("rec_toggle_0");
    command("rec_toggle_1");
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames, 30000));

    const std::size_t from = svc->lines().size();
    vif.set("capture.fail", "EIO");
    ASSERT_TRUE(svc->waitForLine("Samples Lost!!! -5 ", 10000, from));
    vif.remove("capture.fail");
    ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 1000, from));
    const auto closed = Clock::now();
    const long exit_line = svc->findLine("Audio-Stream-Exit ", from);
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000, exit_line));
    const double gap = std::chrono::duration<double>(Clock::now() - closed).count();
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 8.0);
    EXPECT_EQ(svc->lines()[exit_line + 1],
              "hw:1,0 capture: 32 channels, 44100 Hz, period 2048, buffer 8192 frames");
    EXPECT_EQ(svc->lines()[exit_line + 2], "Rec buffer size: 2048");

    const std::uint32_t after = rectime(status());
    ASSERT_TRUE(recordedAtLeast(after + 2 * kHalfFrames, 30000));
    auto reply = status();
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(reply[96], 1);  // the failed read
    stop();

    // The failed read and the time the interface was closed are one silent
    // run in the recording, whole blocks; the interface delivered nothing
    // meanwhile, so its frames go on after the run where they stopped.
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 2u);
    for (unsigned c = 0; c < 2; ++c) {
        const Track& t = tracks[c];
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.size, 44u + t.data);
        EXPECT_GE(t.data, 3 * 3 * kHalfFrames);
        EXPECT_EQ(t.data % (3 * kBlock), 0u);
        const auto begin = std::find(t.silent.begin(), t.silent.end(), true);
        ASSERT_NE(begin, t.silent.end());
        const auto end = std::find(begin, t.silent.end(), false);
        ASSERT_NE(end, t.silent.end());
        const std::size_t at = static_cast<std::size_t>(begin - t.silent.begin());
        const std::size_t length = static_cast<std::size_t>(end - begin);
        EXPECT_EQ(at % kBlock, 0u);
        EXPECT_EQ(length % kBlock, 0u);
        EXPECT_GE(length, kBlock);
        EXPECT_LE(length, 10u * kRate);
        EXPECT_EQ(std::find(end, t.silent.end(), true), t.silent.end()) << "one run";
        EXPECT_EQ(t.frame[at + length], vif::patternFrameAfter(t.frame[at - 1], 1));
    }
}

// A stop in the middle of a half: the files hold every frame the status had
// counted when the stop was sent, and the few blocks up to where the recorder
// noticed it, in whole blocks, as the interface captured them.
TEST_F(Recording, AStopInTheMiddleOfAHalfKeepsEveryFrameUpToIt) {
    startService(4);
    for (int c : {0, 9, 31}) command("rec_toggle_" + std::to_string(c));
    const std::string prefix = record();
    // Stopped between blocks 16 and 40 of the second half.
    std::uint32_t at_stop = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            at_stop = rectime(status());
            const std::uint32_t in_half = at_stop % kHalfFrames;
            return at_stop > kHalfFrames && in_half >= 16 * kBlock && in_half <= 40 * kBlock;
        },
        30000));
    const std::size_t from = svc->lines().size();
    at_stop = std::max(at_stop, rectime(command("rec_stop")));
    ASSERT_TRUE(svc->waitForLine("Close Rec File write", 5000, from));
    EXPECT_EQ(status()[96], 0);  // no block lost

    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 3u);
    const unsigned channels[] = {0, 9, 31};
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.size, 44u + t.data);
        EXPECT_EQ(t.data % (3 * kBlock), 0u);
        EXPECT_NE(t.data % (3 * kHalfFrames), 0u);
        const std::uint32_t frames = t.data / 3;
        EXPECT_GE(frames, at_stop);
        EXPECT_LE(frames, at_stop + 24 * kBlock) << "stopped at " << at_stop;
        EXPECT_EQ(t.data, tracks[0].data);
        EXPECT_EQ(t.frame.front(), tracks[0].frame.front());
        const unsigned c = channels[i];
        EXPECT_TRUE(
            std::all_of(t.channel.begin(), t.channel.end(), [c](unsigned ch) { return ch == c; }));
        EXPECT_TRUE(t.jumps().empty()) << "first jump at frame " << t.jumps().front();
    }
    // And a common reader takes it.
    const auto info =
        test::vif::runCommand({"soxi", "-s", kTrackDir + ("/" + tracks[0].name)}, "/tmp");
    EXPECT_EQ(info.exit_code, 0) << info.err;
}

TEST_F(Recording, AKilledServiceLeavesValidFilesWithEveryFinishedHalf) {
    startService(4);
    for (int c : {0, 7, 15, 31}) command("rec_toggle_" + std::to_string(c));
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames + 10 * 2048, 30000));
    svc->signal(SIGKILL);
    EXPECT_EQ(svc->waitExit(5000), 128 + SIGKILL);

    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 4u);
    for (const Track& t : tracks) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(t.header_ok);
        EXPECT_EQ(t.rate, kRate);
        EXPECT_GE(t.data, 2 * 3 * kHalfFrames);
        EXPECT_EQ(t.data % (3 * kHalfFrames), 0u);
        // At most the half being written when the kill came lies beyond the header's data.
        EXPECT_GE(t.size, 44u + t.data);
        EXPECT_LT(t.size, 44u + t.data + 3 * kHalfFrames);
        EXPECT_TRUE(t.jumps().empty());
        // And a common reader agrees.
        const auto info = test::vif::runCommand({"soxi", "-s", kTrackDir + ("/" + t.name)}, "/tmp");
        EXPECT_EQ(info.exit_code, 0) << info.err;
    }
}

TEST_F(Recording, TheMonitorStreamReachesAUdpClient) {
    startService(2);
    UdpPeer listener;
    int datagrams = 0, wrong = 0;
    auto listen = [&](int ms, int left, int right) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            listener.sendTo(kStreamPort, "p");
            for (auto d = listener.receive(100); !d.empty(); d = listener.receive(20)) {
                ++datagrams;
                if (d.size() != 8192u) ++wrong;
                for (std::size_t f = 0; f + 4 <= d.size(); f += 4) {
                    const auto l = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(d[f] << 16 | d[f + 1] << 24));
                    const auto r = static_cast<std::int32_t>(
                        static_cast<std::uint32_t>(d[f + 2] << 16 | d[f + 3] << 24));
                    if (vif::patternChannel(l) != static_cast<unsigned>(left) ||
                        vif::patternChannel(r) != static_cast<unsigned>(right))
                        ++wrong;
                }
                if (Clock::now() >= end) break;
            }
        }
    };
    const auto start = Clock::now();
    listen(2000, 6, 7);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(wrong, 0);
    // About one datagram per block.
    const double blocks = seconds * kRate * std::max(1, 2 / kSanitizerSlowdown) / 2048;
    EXPECT_GT(datagrams, 0.5 * blocks);
    EXPECT_LT(datagrams, 1.5 * blocks);

    command("rec_listen_5");
    listener.countFor(300);  // datagrams of the old choice still under way
    datagrams = wrong = 0;
    listen(600, 5, 5);
    EXPECT_GT(datagrams, 0);
    EXPECT_EQ(wrong, 0);

    listener.sendTo(kStreamPort, "s");
    listener.countFor(300);
    EXPECT_EQ(listener.countFor(500), 0);
}

TEST_F(Recording, AnAbsentInterfaceIsTriedAgainEveryThreeSeconds) {
    vif.set("capture.absent");
    svc = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 10000));
    const auto first = Clock::now();
    const long at = svc->findLine("Audio-Stream-Exit ");
    ASSERT_TRUE(svc->waitForLine("Audio-Stream-Exit ", 10000, static_cast<std::size_t>(at) + 1));
    const double gap = std::chrono::duration<double>(Clock::now() - first).count();
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 6.0);
    EXPECT_GE(svc->findLine("Audio initialized"), 0);
    EXPECT_LT(svc->findLine("Audio initialized"), at);
    EXPECT_LT(svc->findLine("Start Record loop!!!"), 0);
    // Plugged in: the next attempt opens it.
    vif.remove("capture.absent");
    EXPECT_TRUE(svc->waitForLine("Start Record loop!!!", 10000));
}

// The socket inode of each UDP port in use here, from the kernel's table.
std::map<std::uint16_t, std::string> udpSocketInodes() {
    std::map<std::uint16_t, std::string> inodes;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        const auto port =
            static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        inodes[port] = "socket:[" + inode + "]";
    }
    return inodes;
}

// The commands the service starts through the shell hold none of its files:
// with a recording open, a file of the stick playing and both sockets and the
// update FIFO open, the clock command (its stand-in here lists what it holds)
// finds none of them among its descriptors.
TEST_F(Recording, CommandsStartedThroughTheShellInheritNoneOfTheServicesFiles) {
    const std::string probes = "/tmp/quorvel-fd-probe";
    std::filesystem::create_directories(probes);
    {
        std::ofstream date(probes + "/date");
        date << "#!/bin/sh\n"
                "for fd in /proc/$$/fd/*; do echo \"$(readlink \"$fd\")\"; done >"
             << probes << "/held.tmp\nmv " << probes << "/held.tmp " << probes << "/held.$$\n";
    }
    std::filesystem::permissions(probes + "/date", std::filesystem::perms::owner_all);
    for (const auto& e : std::filesystem::directory_iterator("/media/usb0"))
        std::filesystem::remove_all(e.path());
    const std::vector<std::int32_t> quiet(20 * 44100, 64);
    test::writeWav("/tmp/tone.wav", 44100, 16, test::stereo(quiet, quiet));
    ASSERT_TRUE(test::encodeMp3("/tmp/tone.wav", "/media/usb0/a.mp3"));
    std::filesystem::copy_file("/tmp/tone.wav", "/media/usb0/b.wav");

    vif.set("speed", "1");
    svc = std::make_unique<ServiceProcess>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"PATH", probes + ":" + std::getenv("PATH")}});
    ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 20000));
    ASSERT_TRUE(svc->waitForLine("AudioServer-bind() is OK...", 20000));
    ASSERT_TRUE(svc->waitForLine("playlistlength 2", 20000));
    const auto sockets = udpSocketInodes();
    ASSERT_EQ(sockets.count(kControlPort), 1u);
    ASSERT_EQ(sockets.count(kStreamPort), 1u);
    ASSERT_EQ(sockets.count(kLocalPort), 1u);
    command("rec_select");
    const std::string prefix = record();
    ASSERT_FALSE(prefix.empty());

    // Has the clock set and checks what its stand-in held, one target a line.
    const auto expectNothingInherited = [&](const std::string& what) {
        command("connect_2024-1-2_3:4:5");
        std::vector<std::string> held;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& e : std::filesystem::directory_iterator(probes)) {
                    const std::string name = e.path().filename();
                    if (!name.starts_with("held.") || name == "held.tmp") continue;
                    std::ifstream in(e.path());
                    for (std::string line; std::getline(in, line);) held.push_back(line);
                    std::filesystem::remove(e.path());
                    return true;
                }
                return false;
            },
            10000))
            << what;
        ASSERT_FALSE(held.empty()) << what;
        for (const std::string& target : held) {
            EXPECT_NE(target, sockets.at(kControlPort)) << what;
            EXPECT_NE(target, sockets.at(kStreamPort)) << what;
            EXPECT_NE(target, sockets.at(kLocalPort)) << what;
            EXPECT_NE(target, "/tmp/fifo-quorvel-update") << what;
            EXPECT_FALSE(target.starts_with(kTrackDir)) << what << ": " << target;
            EXPECT_FALSE(target.starts_with("/media/usb0")) << what << ": " << target;
        }
    };

    // Recording while an MP3 file, then a WAV file of the stick plays.
    for (const char* entry : {"play_open_0", "play_open_1"}) {
        command(entry);
        ASSERT_TRUE(waitUntil([&] { return status()[30] == protocol::kPlayPlaying; }, 10000))
            << entry;
        ASSERT_NO_FATAL_FAILURE(expectNothingInherited(entry));
        command("play_stop");
        ASSERT_TRUE(waitUntil([&] { return status()[30] == protocol::kPlayIdle; }, 10000));
    }
    // The recording played back.
    ASSERT_TRUE(recordedAtLeast(2 * kHalfFrames, 30000));
    stop();
    command("rec_play");
    ASSERT_TRUE(svc->waitForLine("fill buffer", 10000));
    ASSERT_NO_FATAL_FAILURE(expectNothingInherited("rec_play"));
}

// For about 50 ms after rec_record the guards used to pass as if nothing
// recorded: a reboot sent 0 to 40 ms after it was carried out, and rec_select
// right after it left a recording of nothing (recmode 2, no file). Now the
// guards hold from the command on; a recording with nothing armed never starts.
TEST_F(Recording, TheGuardsHoldFromTheMomentRecRecordIsTaken) {
    startService(1);
    std::size_t from = svc->lines().size();
    auto reply = command("rec_record");  // nothing armed
    EXPECT_EQ(reply[31], 0);
    command("rec_toggle_2");
    for (int delay_ms : {0, 10, 20, 40}) {
        SCOPED_TRACE(delay_ms);
        from = svc->lines().size();
        app.sendTo(kControlPort, "rec_record");
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        app.sendTo(kControlPort, "rec_select");
        app.sendTo(kControlPort, "system_quorvel-reboot");
        app.sendTo(kControlPort, "system_quorvel-shutdown");
        ASSERT_TRUE(svc->waitForLine("open record files ", 5000, from));
        ASSERT_TRUE(waitUntil([&] { return rectime(status()) > 0; }, 5000));
        reply = status();
        EXPECT_EQ(reply[31], 2);
        EXPECT_EQ(le32(&reply[2]), 1u << 2);  // still armed
        const std::string name(reinterpret_cast<const char*>(&reply[128]));
        stop();
        ASSERT_EQ(recording(name).size(), 1u) << name;
        EXPECT_EQ(recording(name)[0].name, name + "03.wav");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const std::string& call : stubCalls())
        EXPECT_TRUE(!call.starts_with("reboot") && !call.starts_with("shutdown")) << call;
    // Once stopped, a reboot is carried out.
    command("system_quorvel-reboot");
    EXPECT_TRUE(waitForStubCall("reboot", 3000));
}

// The package an update installs restarts the service: while the updater runs
// (its progress comes through the FIFO), rec_record is refused; at its end,
// taken again.
TEST_F(Recording, RecRecordIsRefusedWhileAnUpdateRuns) {
    startService(1);
    command("rec_toggle_0");
    const int fifo = ::open("/tmp/fifo-quorvel-update", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    auto say = [&](const std::string& message) {
        ASSERT_EQ(::write(fifo, message.data(), message.size()),
                  static_cast<ssize_t>(message.size()));
        ASSERT_TRUE(waitUntil([&] { return status()[97] == std::stoi(message.substr(13)); }, 3000))
            << message;
    };
    say("update-state 40");
    EXPECT_EQ(command("rec_record")[31], 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(status()[31], 0);
    EXPECT_LT(svc->findLine("open record files "), 0);
    say("update-state 100");
    EXPECT_EQ(command("rec_record")[31], 2);
    ASSERT_TRUE(svc->waitForLine("open record files ", 5000));
    stop();
    // Started by the service: refused from the start on, before the updater's first word.
    command("system_quorvel-update");
    ASSERT_TRUE(waitForStubCall("quorvel-update", 3000));
    EXPECT_EQ(command("rec_record")[31], 0);
    say("update-state 103");  // failed on the board
    EXPECT_EQ(command("rec_record")[31], 2);
    stop();
    ::close(fifo);
}

TEST(MonitorStreamSocket, APortInUseEndsTheServiceWithStatus1) {
    UdpPeer squatter(kStreamPort);
    ServiceProcess svc;
    EXPECT_EQ(svc.waitExit(10000), 1);
    EXPECT_GE(svc.findLine("AudioServer-socket() sockfd is OK..."), 0);
    EXPECT_LT(svc.findLine("AudioServer-bind() is OK..."), 0);
    EXPECT_NE(svc.errors().find("AudioServer-bind() error lol!: Address already in use"),
              std::string::npos)
        << svc.errors();
}

}  // namespace
}  // namespace quorvel::e2e
