/*
 * Decodes recorded track files and compares their samples with the capture pattern, and drives the
 * service under test from a fixture. A Track fills parallel vectors, one entry per sample, which
 * expectFramesInOrder and clockAlignment then walk: the first checks each frame against the one
 * before, the second against a clock anchored at the track's first sound. In the fixture,
 * startService has to run before record and stop, since it creates the process whose output they
 * search. Commands leave through app and their replies come back on the same socket, so
 * commandTaken and latestStatus empty its queue first. The other helpers read /proc, restore the
 * track directory and mount a slow FUSE file system.
 */
#include "e2e_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "pattern.h"
#include "support/argv.h"
#include "support/temp_dir.h"
#include "support/vif_harness.h"

extern char** environ;

namespace quorvel::e2e {

namespace fs = std::filesystem;
namespace vif = quorvel::vif;
using Clock = std::chrono::steady_clock;

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened to unsigned before its shift: a byte is promoted to int, and 0x80 or
    // more shifted by 24 does not fit there. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

bool waitUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tried before the clock is read, so one that already holds succeeds even
    // with a timeout of 0.
    while (!done()) {
        if (Clock::now() > end) return false;
        ::usleep(20000);
    }
    return true;
}

Track::Track(const fs::path& path) : name(path.filename().string()) {
    const std::string bytes = test::readFile(path.string());
    size = bytes.size();
    // Shorter than a header: size is kept, header_ok stays false and the sample vectors stay
    // empty, so the walks below find nothing to read.
    if (size < 44) return;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    riff = le32(b + 4);
    rate = le32(b + 24);
    byte_rate = le32(b + 28);
    data = le32(b + 40);
    // Two 16-bit fields are compared in one read, the later one in the upper half: format 1 with 1
    // channel, then 3 bytes per frame with 24 bits per sample. At 48000 Hz the byte rate has to be
    // 144000.
    header_ok = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
                le32(b + 16) == 16 && le32(b + 20) == (1u | 1u << 16) &&
                le32(b + 32) == (3u | 24u << 16) && bytes.compare(36, 4, "data") == 0 &&
                riff == 36 + data && byte_rate == 3 * rate;
    // The smaller of the header's length and the bytes present, so a header that claims too much
    // cannot lead past the end. A partial last sample is dropped: 10 bytes of data give 3 frames.
    const std::size_t frames = std::min<std::size_t>(data, size - 44) / 3;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* s = b + 44 + 3 * i;
        // The 24-bit sample goes into the upper three bytes of the word, which keeps its sign: the
        // bytes 56 34 12 become 0x12345600.
        const auto sample =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0] << 8 | s[1] << 16) |
                                      static_cast<std::uint32_t>(s[2]) << 24);
        channel.push_back(vif::patternChannel(sample));
        frame.push_back(vif::patternFrame(sample));
        silent.push_back(sample == 0);
    }
}

std::vector<std::size_t> Track::jumps() const {
    std::vector<std::size_t> at;
    // Each frame is compared with its direct neighbour, so one gap is listed once and not again
    // for the samples after it. Index 0 has no neighbour and is never listed.
    for (std::size_t i = 1; i < frame.size(); ++i)
        if (frame[i] != vif::patternFrameAfter(frame[i - 1], 1)) at.push_back(i);
    return at;
}

// The count comes back through a reference because the ASSERT macros need a function returning
// void. They leave only this function, so a caller that must not go on has to check for a fatal
// failure itself.
void expectFramesInOrder(const Track& t, unsigned c, int& silent_blocks, bool lost_in_place) {
    silent_blocks = 0;
    int silent_since = 0;
    bool sound_before = false;
    std::uint32_t last = 0;
    // A tail shorter than a block is not looked at.
    for (std::size_t b = 0; b + kBlock <= t.frame.size(); b += kBlock) {
        const auto from = t.silent.begin() + static_cast<long>(b);
        if (std::all_of(from, from + kBlock, [](bool z) { return z; })) {
            ++silent_blocks;
            ++silent_since;
            continue;
        }
        for (std::size_t i = b; i < b + kBlock; ++i) {
            ASSERT_EQ(t.channel[i], c) << "at " << i;
            if (sound_before) {
                // Only the first sample after silence can skip ahead. With two silent blocks lost
                // in place it has to be 1 + 2 * 2048 = 4097 frames after the last sound; the
                // samples behind it step by 1 again.
                const std::uint32_t step =
                    1 + (lost_in_place && i == b ? silent_since * kBlock : 0);
                ASSERT_EQ(t.frame[i], vif::patternFrameAfter(last, step)) << "at " << i;
            }
            last = t.frame[i];
            // Until here no counter value is expected, so leading silence passes and the first
            // sound sets the start.
            sound_before = true;
        }
        silent_since = 0;
    }
}

std::size_t ClockAlignment::silentFrames() const {
    std::size_t n = 0;
    for (const Span& s : silences) n += s.frames;
    return n;
}

// Works in two passes: the first finds the frame that sample 0 stands for, the second holds each
// sample against it. A track of nothing but silence comes out aligned with sound still false, so
// callers that need first_frame have to check sound.
ClockAlignment clockAlignment(const Track& t, unsigned channel) {
    ClockAlignment a;
    const std::size_t n = t.frame.size();
    // Channel 0's pattern is itself 0 once every 2^19 frames, so only a run
    // of two or more zero samples is taken for silence at once; a lone zero is
    // silence only where the pattern is not.
    const auto runFrom = [&](std::size_t i) {
        std::size_t end = i;
        while (end < n && t.silent[end]) ++end;
        return end - i;
    };
    for (std::size_t i = 0; i < n;) {
        const std::size_t run = runFrom(i);
        if (run >= 2) {
            i += run;
            continue;
        }
        a.sound = true;
        // Counts back from sample i to sample 0. Adding the modulus first keeps the unsigned
        // difference from going below zero, and the mask takes it off again: frame 5000 at sample
        // 4096 gives 904.
        a.first_frame = (t.frame[i] + vif::kPatternFrameModulus -
                         static_cast<std::uint32_t>(i % vif::kPatternFrameModulus)) &
                        vif::kPatternFrameMask;
        break;
    }
    for (std::size_t i = 0; i < n;) {
        const std::size_t run = runFrom(i);
        // Derived from the anchor and not from the sample before, so silence uses up frames too
        // and a gap that was closed up shows at the first sample behind it.
        const std::uint32_t due = vif::patternFrameAfter(a.first_frame, i);
        // A run of two or more zeros is refused here even where the pattern itself is 0, so that
        // it is recorded as one silence from its first sample.
        if (run < 2 && t.channel[i] == channel && t.frame[i] == due) {
            ++i;
        } else if (run > 0) {
            a.silences.push_back({i, run});
            i += run;
        } else {
            // The walk ends at the first wrong sample, so silences holds just the runs before it.
            // The distance in the message is modulo the pattern: one frame behind reads as the
            // modulus less 1.
            a.first_wrong = i;
            char what[160];
            std::snprintf(what, sizeof what,
                          "sample %zu is channel %u frame %u where channel %u frame %u was due "
                          "(%u frames on)",
                          i, t.channel[i], t.frame[i], channel, due,
                          (t.frame[i] + vif::kPatternFrameModulus - due) & vif::kPatternFrameMask);
            a.wrong = what;
            return a;
        }
    }
    a.aligned = true;
    return a;
}

std::string describe(const ClockAlignment& a) {
    std::string out = a.aligned ? "aligned with the clock" : a.wrong;
    out += "; first frame " + std::to_string(a.first_frame) + "; silences:";
    if (a.silences.empty()) out += " none";
    for (const Span& s : a.silences)
        out += " " + std::to_string(s.frames) + " frames at " + std::to_string(s.at);
    return out;
}

std::vector<fs::path> recordingFiles(const std::string& prefix) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(kTrackDir))
        if (e.path().filename().string().starts_with(prefix)) paths.push_back(e.path());
    // The names share the prefix and go on with a two-digit channel number, so sorting them as
    // text puts them in channel order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<Track> recording(const std::string& prefix) {
    std::vector<Track> tracks;
    for (const auto& p : recordingFiles(prefix)) tracks.emplace_back(p);
    return tracks;
}

bool mountedAt(const std::string& path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source, target;
        // The second field of a mount table line is the mount point. It is compared as text, so
        // path has to be spelled as the table has it, without a trailing slash.
        fields >> source >> target;
        if (target == path) return true;
    }
    return false;
}

void restoreTrackDisk() {
    // Mounts can be stacked on one directory and each call takes off the top one, hence the loop;
    // a failed unmount ends it. The track directory goes first because it lies below /mnt/hdd.
    while (mountedAt(kTrackDir) && ::umount2(kTrackDir, MNT_DETACH) == 0) {
    }
    while (mountedAt("/mnt/hdd") && ::umount2("/mnt/hdd", MNT_DETACH) == 0) {
    }
    std::error_code ec;
    // Something other than a directory in this place would make the creation below fail.
    if (!fs::is_directory(kTrackDir, ec)) fs::remove(kTrackDir, ec);
    fs::create_directories(kTrackDir, ec);
    for (const auto& e : fs::directory_iterator(kTrackDir, ec)) fs::remove_all(e.path(), ec);
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // stol skips the blanks before the number and stops at the unit. A process that has ended but
    // was not yet waited for has no such line, which gives -1.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

Moment momentNow() {
    Moment m;
    m.asked = m.answered = test::vif::monotonicSeconds();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    m.wall_asked = m.wall_answered =
        static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    return m;
}

// Leaves the asking times alone, so a Moment taken before a request and ended here encloses the
// time the request was handled.
void answered(Moment& m) {
    const Moment now = momentNow();
    m.answered = now.answered;
    m.wall_answered = now.wall_answered;
}

long peakResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

namespace {

// True when a FUSE file system is mounted at path.
bool fuseMountedAt(const std::string& path) {
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    return ::statfs(path.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

}  // namespace

SlowStick::SlowStick(const std::string& backing, const std::string& mount_point, int read_delay_ms,
                     const std::vector<std::string>& hang)
    : mount_point_(mount_point) {
    // Comes before anything is started or mounted.
    requireSandbox();
    std::vector<std::string> args = {QUORVEL_SLOW_FS, backing, mount_point, "--read-delay-ms",
                                     std::to_string(read_delay_ms)};
    for (const std::string& name : hang) {
        args.push_back("--hang");
        args.push_back(name);
    }
    std::vector<char*> argv = test::argvOf(args);
    if (args[0].empty() ||
        ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        // After a failed spawn the value of pid_ is unspecified; -1 makes the destructor leave it
        // alone.
        pid_ = -1;
        ADD_FAILURE() << "cannot start the slow stick (built without libfuse3?)";
        return;
    }
    // A started process is not yet a mount: until the daemon has mounted, statfs reports the file
    // system underneath.
    mounted_ = waitUntil([&] { return fuseMountedAt(mount_point_); }, 10000);
    EXPECT_TRUE(mounted_) << "the slow stick was not mounted at " << mount_point_;
}

SlowStick::~SlowStick() {
    // Detached, so that a read that never returns cannot hold the unmount.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    // The check matters because kill with -1 would signal every process the test may reach. The
    // wait afterwards keeps the killed daemon from staying behind as a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ServiceOnInterface::startService(int speed, const std::map<std::string, std::string>& env) {
    // Never below 1: with a slowdown of 4, speed 8 becomes 2, while speed 1 would be divided down
    // to 0.
    vif.set("speed", std::to_string(std::max(1, speed / kSanitizerSlowdown)));
    svc = std::make_unique<ServiceProcess>(std::vector<std::string>{}, env);
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 20000));
    ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 20000));
}

std::vector<std::uint8_t> ServiceOnInterface::command(const std::string& text) {
    app.sendTo(kControlPort, text);
    return status();
}

std::vector<std::uint8_t> ServiceOnInterface::status() {
    auto reply = app.receive(2000);
    EXPECT_EQ(reply.size(), 512u);
    // Also pads a missing reply with zeros, so that rectime can read at offset 120 after a
    // failure.
    reply.resize(512);
    return reply;
}

std::vector<std::uint8_t> ServiceOnInterface::commandTaken(const std::string& text, Moment& taken) {
    // rec_record and rec_stop both have e as their second byte, so the echo cannot tell them
    // apart. Emptying the queue below keeps the answer to an earlier command from passing for this
    // one.
    const std::uint8_t echo = text.size() > 1 ? static_cast<std::uint8_t>(text[1]) : 0;
    while (!app.receive(0).empty()) {
    }
    // Read before sending and ended after the reply, so the two times lie on either side of the
    // moment the service took the command.
    taken = momentNow();
    app.sendTo(kControlPort, text);
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        auto reply = app.receive(200);
        if (reply.size() == 512 && reply[1] == echo) {
            answered(taken);
            return reply;
        }
        if (Clock::now() > end) {
            ADD_FAILURE() << "no reply answered " << text;
            answered(taken);
            reply.resize(512);
            return reply;
        }
    }
}

double ServiceOnInterface::captureStarted() const {
    // The first start of this service's process: its frame counter goes on
    // across re-opens, and a new process counts from 0 again.
    const std::string pid = svc ? std::to_string(svc->pid()) : "";
    for (const auto& e : vif.events("capture", "start"))
        if (pid.empty() || e.field("pid") == pid) return std::stod(e.field("t"));
    return 0;
}

std::vector<std::uint8_t> ServiceOnInterface::latestStatus() {
    while (!app.receive(0).empty()) {
    }
    return status();
}

bool ServiceOnInterface::recordedAtLeast(std::uint32_t frames, int timeout_ms) {
    // A poll that gets no reply counts as position 0 and adds a failure of its own.
    return waitUntil([&] { return rectime(status()) >= frames; }, timeout_ms);
}

std::string ServiceOnInterface::record(Moment* press) {
    // Counted before the command goes out, so an earlier recording's line is not matched and one
    // printed ahead of the reply is not missed.
    const std::size_t from = svc->lines().size();
    Moment taken;
    commandTaken("rec_record", taken);
    if (press != nullptr) *press = taken;
    EXPECT_TRUE(svc->waitForLine("open record files ", 5000, from));
    const long at = svc->findLine("open record files ", from);
    if (at < 0) return "";
    const std::string line = svc->lines()[static_cast<std::size_t>(at)];
    std::string prefix = line.substr(std::string("open record files ").size());
    // Cuts as many characters as cc.wav has, the two of the channel and the extension: x_01.wav
    // leaves x_, which recordingFiles takes as its prefix.
    return prefix.substr(0, prefix.size() - std::string("cc.wav").size());
}

void ServiceOnInterface::stop(Moment* at) {
    const std::size_t from = svc->lines().size();
    Moment taken;
    commandTaken("rec_stop", taken);
    if (at != nullptr) *at = taken;
    // Waits for the line about closing, since the reply alone does not show that the files are
    // finished.
    EXPECT_TRUE(svc->waitForLine("Close Rec File write", 5000, from));
}

}  // namespace quorvel::e2e
