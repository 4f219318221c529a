#include "e2e_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "pattern.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvel::e2e {

namespace fs = std::filesystem;
namespace vif = quorvel::vif;
using Clock = std::chrono::steady_clock;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

bool waitUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        ::usleep(20000);
    }
    return true;
}

Track::Track(const fs::path& path) : name(path.filename().string()) {
    const std::string bytes = test::readFile(path.string());
    size = bytes.size();
    if (size < 44) return;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    riff = le32(b + 4);
    rate = le32(b + 24);
    byte_rate = le32(b + 28);
    data = le32(b + 40);
    header_ok = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
                le32(b + 16) == 16 && le32(b + 20) == (1u | 1u << 16) &&
                le32(b + 32) == (3u | 24u << 16) && bytes.compare(36, 4, "data") == 0 &&
                riff == 36 + data && byte_rate == 3 * rate;
    const std::size_t frames = std::min<std::size_t>(data, size - 44) / 3;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* s = b + 44 + 3 * i;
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
    for (std::size_t i = 1; i < frame.size(); ++i)
        if (frame[i] != vif::patternFrameAfter(frame[i - 1], 1)) at.push_back(i);
    return at;
}

std::vector<Track> recording(const std::string& prefix) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(kTrackDir))
        if (e.path().filename().string().starts_with(prefix)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Track> tracks;
    for (const auto& p : paths) tracks.emplace_back(p);
    return tracks;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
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
    requireSandbox();
    std::vector<std::string> args = {QUORVEL_SLOW_FS, backing, mount_point, "--read-delay-ms",
                                     std::to_string(read_delay_ms)};
    for (const std::string& name : hang) {
        args.push_back("--hang");
        args.push_back(name);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (args[0].empty() ||
        ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start the slow stick (built without libfuse3?)";
        return;
    }
    mounted_ = waitUntil([&] { return fuseMountedAt(mount_point_); }, 10000);
    EXPECT_TRUE(mounted_) << "the slow stick was not mounted at " << mount_point_;
}

SlowStick::~SlowStick() {
    // Detached, so that a read that never returns cannot hold the unmount.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ServiceOnInterface::startService(int speed) {
    vif.set("speed", std::to_string(std::max(1, speed / kSanitizerSlowdown)));
    svc = std::make_unique<ServiceProcess>();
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
    reply.resize(512);
    return reply;
}

bool ServiceOnInterface::recordedAtLeast(std::uint32_t frames, int timeout_ms) {
    return waitUntil([&] { return rectime(status()) >= frames; }, timeout_ms);
}

std::string ServiceOnInterface::record() {
    const std::size_t from = svc->lines().size();
    command("rec_record");
    EXPECT_TRUE(svc->waitForLine("open record files ", 5000, from));
    const long at = svc->findLine("open record files ", from);
    if (at < 0) return "";
    const std::string line = svc->lines()[static_cast<std::size_t>(at)];
    std::string prefix = line.substr(std::string("open record files ").size());
    return prefix.substr(0, prefix.size() - std::string("cc.wav").size());
}

void ServiceOnInterface::stop() {
    const std::size_t from = svc->lines().size();
    command("rec_stop");
    EXPECT_TRUE(svc->waitForLine("Close Rec File write", 5000, from));
}

}  // namespace quorvel::e2e
