/*
 * Mounts disks that stall, lose their last writes or fill up where the service records, and judges
 * the takes made on them. Each disk mounts in its constructor; its destructor unmounts and puts
 * the plain track directory back. For the verdict, readTake turns the files of a take into
 * TakeFile entries with their alignment, and expectTrueToTheClock places their first and last
 * frames on the interface's clock, between the times around the press and the stop. That clock
 * comes from the interface's event log, so capture has to be running before it is asked for.
 * TearDown ends the service before the disks under it go.
 */
#include "fault_kit.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "pattern.h"
#include "support/vif_harness.h"

namespace quorvel::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kFuseSuperMagic = 0x65735546;
// The shutdown ioctl as ext4, xfs and f2fs take it (<linux/fs.h> of newer
// kernels names it FS_IOC_SHUTDOWN), and its flag that drops what the journal
// holds instead of writing it out.
constexpr unsigned long kFsIocShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kFsShutdownFlagNoLogFlush = 0x2;

// Gives 0 when the path cannot be asked, which matches no type compared here.
long fsType(const std::string& path) {
    struct statfs st {};
    return ::statfs(path.c_str(), &st) == 0 ? static_cast<long>(st.f_type) : 0;
}

// Waits for a condition with a deadline in seconds, trying every 20 ms.
template <typename Done>
bool within(double seconds, Done done) {
    // Seconds are kept as a double, so a wait of 250 ms, passed as 0.25, is not cut to 0.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Unmounts mount_point, waiting for the processes that held it to be gone;
// lazily when the deadline passes.
void unmountNow(const std::string& mount_point) {
    // Busy is the one error that waiting can cure. Success and other errors, such as nothing being
    // mounted there, both end the wait at once, and the lazy unmount is then skipped.
    if (within(5, [&] { return ::umount2(mount_point.c_str(), 0) == 0 || errno != EBUSY; })) return;
    ::umount2(mount_point.c_str(), MNT_DETACH);
}

// Takes errno as it stands at the call, so no other system call may come between the failure and
// this.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A loop device over image that clears itself once nothing holds it (the
// file system mounted from it, here). Returns its path and its descriptor,
// which the caller closes once the device is mounted.
std::pair<std::string, int> attachLoop(const std::string& image) {
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // On failure the first member carries the error text instead of a device path; callers tell
    // the two apart by the descriptor of -1.
    if (backing < 0) return {errnoText(image), -1};
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        ::close(backing);
        return {errnoText("/dev/loop-control"), -1};
    }
    std::pair<std::string, int> out{"no free loop device", -1};
    // Other jobs on this machine take loop devices too: a device found free
    // may be taken before it is configured, and then the next one is tried.
    within(10, [&] {
        // This names a free device without reserving it, which is why the configuring below can
        // still fail.
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) return false;
        const std::string dev = "/dev/loop" + std::to_string(n);
        const int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        // With this flag the device clears itself at its last close, so fd has to stay open until
        // the mount holds the device too.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
            ::close(fd);
            return false;
        }
        // Set only once the device is configured, so running out of time returns the text about no
        // free device.
        out = {dev, fd};
        return true;
    });
    ::close(control);
    ::close(backing);
    // The configured device keeps its own reference to the image, so the backing descriptor could
    // be closed above.
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

StallFs::StallFs(std::string mount_point)
    : mount_point_(std::move(mount_point)),
      backing_(dir_.file("backing")),
      socket_(dir_.file("control.sock")),
      log_(dir_.file("stall.log")),
      errors_(dir_.file("stallfs.err")) {
    // Made before the daemon starts, so the track directory is already in the backing folder when
    // the mount appears.
    fs::create_directories(backing_ + "/tracks");
    pid_ = ::fork();
    if (pid_ == 0) {
        // The daemon's output goes to a file, which is quoted when it does not come up and
        // searched for sanitizer reports at the end.
        const int err = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
            ::dup2(err, STDOUT_FILENO);
        }
        ::execl(QUORVEL_STALLFS, QUORVEL_STALLFS, backing_.c_str(), mount_point_.c_str(),
                socket_.c_str(), log_.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec failed. Leaving without the exit handlers keeps the child from
        // flushing the test's buffered output a second time or running its cleanup.
        std::_Exit(127);
    }
    bool ended = false;
    within(10, [&] {
        // A non-blocking wait returns the pid once the child has ended, which also reaps it; a
        // daemon that fails early then ends the wait without using up the 10 s.
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        // Both signs are needed: the mount for the service to record on, and the socket for
        // request() to reach the daemon.
        mounted_ = !ended && fsType(mount_point_) == kFuseSuperMagic && fs::exists(socket_);
        return ended || mounted_;
    });
    // The child is already reaped and its number may be used again, so unmount() must not signal
    // it. A daemon that is alive but not mounted keeps its pid and is ended there.
    if (ended) pid_ = -1;
    if (!mounted_) ADD_FAILURE() << "stallfs did not come up:\n" << test::readFile(errors_);
}

StallFs::~StallFs() {
    // First, so that the daemon has ended and its error file is complete before it is read.
    unmount();
    expectNoSanitizerReport("stallfs", test::readFile(errors_));
    restoreTrackDisk();
}

void StallFs::unmount() {
    if (pid_ <= 0) return;
    // Ends a stall that may still hold a write, so that it does not delay the exit. The reply is
    // ignored, as the daemon may already be gone.
    request("release");
    ::kill(pid_, SIGTERM);
    // The daemon unmounts on its way out; should it hang, it is killed, and
    // the mount it leaves (whose every call then fails) is taken away.
    if (!within(5, [&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Makes a second call return at once, so the destructor can follow a test that has unmounted
    // by itself.
    pid_ = -1;
    while (mountedAt(mount_point_) && ::umount2(mount_point_.c_str(), MNT_DETACH) == 0) {
    }
    mounted_ = false;
}

// One connection for each command, with one line out and one line back. Any failure on the way
// gives an empty string, which does not match the replies the callers expect.
std::string StallFs::request(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address field is short and fixed, so the path is cut to what fits, and it is terminated
    // in either case.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            // Read byte by byte up to the line's end, so the reply is complete without the daemon
            // having to close the connection. The read has no time limit.
            char c = 0;
            while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
        }
    }
    if (fd >= 0) ::close(fd);
    return reply;
}

void StallFs::stallNow(int ms) {
    // Waiting for the reply means that the daemon has acknowledged the stall before the test goes
    // on.
    const std::string reply = request("stall " + std::to_string(ms));
    EXPECT_EQ(reply, "ok stalled");
}

void StallFs::stallAtNextWrite(int ms) {
    const std::string reply = request("stall-next " + std::to_string(ms));
    EXPECT_EQ(reply, "ok armed");
}

void StallFs::release() {
    EXPECT_EQ(request("release"), "ok");
}

// Reads the log from its start at each call. A line such as begin t=12.5 ms=300 opens a window,
// and end t=12.8 held=2 completes the latest one. An end with no window before it is ignored.
std::vector<StallFs::Window> StallFs::windows() const {
    std::vector<Window> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, word;
        words >> kind;
        std::map<std::string, std::string> f;
        while (words >> word) {
            const auto eq = word.find('=');
            // Split at the first equals sign, so a value may contain more of them.
            if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (kind == "begin") {
            Window w;
            // A key missing from the line reads as an empty string, on which stod throws.
            w.begin = std::stod(f["t"]);
            w.ms = std::stoi(f["ms"]);
            w.by = f["by"];
            w.path = f["path"];
            out.push_back(w);
        } else if (kind == "end" && !out.empty()) {
            out.back().end = std::stod(f["t"]);
            out.back().held = std::stoi(f["held"]);
        }
    }
    return out;
}

// Windows are numbered from 0 over the whole log, so a test that stalls twice waits for 0 and then
// for 1. No value means that the time ran out.
std::optional<StallFs::Window> StallFs::waitForBegin(std::size_t i, int timeout_ms) const {
    std::optional<Window> w;
    within(timeout_ms / 1000.0, [&] {
        const auto all = windows();
        if (all.size() > i) w = all[i];
        return w.has_value();
    });
    return w;
}

std::optional<StallFs::Window> StallFs::waitForEnd(std::size_t i, int timeout_ms) const {
    std::optional<Window> w;
    within(timeout_ms / 1000.0, [&] {
        const auto all = windows();
        // An end above 0 shows that the window's end line has been read; until then the window is
        // still open.
        if (all.size() > i && all[i].end > 0) w = all[i];
        return w.has_value();
    });
    return w;
}

// ---------------------------------------------------------------------------

LoopDisk::LoopDisk(int mib, std::string mount_point)
    : mount_point_(std::move(mount_point)), image_(dir_.file("disk.img")) {
    { std::ofstream make(image_); }
    // Sets the length without writing data: 64 MiB becomes 64 << 20 = 67108864 bytes.
    fs::resize_file(image_, static_cast<std::uintmax_t>(mib) << 20);
    // Every inode table and the journal written now, so that the kernel does
    // not go on initialising them behind the test's back.
    const auto made = test::vif::runCommand(
        {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard", image_},
        dir_.path());
    // Returning here leaves the disk unmounted, and the destructor then has just the track
    // directory to restore.
    if (made.exit_code != 0) {
        ADD_FAILURE() << "mkfs.ext4: " << made.err;
        return;
    }
    mount();
    if (!mounted_) return;
    // The track directory is there from the start, as on the board's disk.
    fs::create_directory(mount_point_ + "/tracks");
    // Flushed to the image at once, because cut() drops what the journal has not written and the
    // new directory could go with it.
    const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(fd >= 0 ? ::syncfs(fd) : -1, 0) << errnoText("syncfs " + mount_point_);
    if (fd >= 0) ::close(fd);
}

LoopDisk::~LoopDisk() {
    unmount();
    restoreTrackDisk();
}

void LoopDisk::mount() {
    // Lets a test mount again after unmount(): the image file is kept, so the file system comes
    // back as it was left there, on whichever loop device is free then.
    if (mounted_) return;
    // dev holds the error text when fd is negative, which is how it gets into the message below.
    const auto [dev, fd] = attachLoop(image_);
    if (fd < 0) {
        ADD_FAILURE() << "cannot attach " << image_ << ": " << dev;
        return;
    }
    mounted_ = ::mount(dev.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) == 0;
    if (!mounted_) ADD_FAILURE() << errnoText("mount " + dev + " on " + mount_point_);
    // From here the mount alone holds the device: unmounted, it clears itself.
    ::close(fd);
}

// Puts a sync script ahead of the real one and returns the environment that makes it found first,
// in the form startService takes. The script logs each call and then syncs just the file system at
// the mount point, so other disks of the machine do not add to the time.
std::map<std::string, std::string> LoopDisk::boardSync() const {
    const std::string bin = dir_.file("bin");
    fs::create_directories(bin);
    // The script needs the full path, since looking sync up by name would find the script itself
    // again.
    const char* real = fs::exists("/usr/bin/sync") ? "/usr/bin/sync" : "/bin/sync";
    test::writeFile(bin + "/sync", "#!/bin/sh\necho sync >>\"$QUORVEL_STUB_LOG\"\nexec " +
                                       std::string(real) + " -f " + mount_point_ + "\n");
    // A script without the execute bit would be passed over in the search.
    fs::permissions(bin + "/sync", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

void LoopDisk::cut() {
    // The ioctl acts on the whole file system; the mount point's own directory serves as the
    // handle to it.
    const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint32_t flags = kFsShutdownFlagNoLogFlush;
    EXPECT_EQ(fd >= 0 ? ::ioctl(fd, kFsIocShutdown, &flags) : -1, 0)
        << errnoText("FS_IOC_SHUTDOWN on " + mount_point_);
    // The file system stays mounted after the shutdown, and so does mounted_. To bring the disk
    // back, unmount() has to come first, as mount() returns early otherwise.
    if (fd >= 0) ::close(fd);
}

void LoopDisk::unmount() {
    if (!mounted_) return;
    unmountNow(mount_point_);
    mounted_ = false;
}

// ---------------------------------------------------------------------------

SmallDisk::SmallDisk(std::uint64_t bytes, std::string mount_point)
    : mount_point_(std::move(mount_point)), filler_(mount_point_ + "/filler") {
    // tmpfs rounds the size up to whole pages, so the space can be slightly more than was asked
    // for.
    mounted_ = ::mount("quorvel-small-hdd", mount_point_.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(bytes)).c_str()) == 0;
    if (!mounted_) {
        ADD_FAILURE() << errnoText("mount tmpfs on " + mount_point_);
        return;
    }
    fs::create_directory(mount_point_ + "/tracks");
}

SmallDisk::~SmallDisk() {
    if (mounted_) unmountNow(mount_point_);
    restoreTrackDisk();
}

std::uint64_t SmallDisk::fill() {
    // Opened for appending, so a call after makeRoom() fills the freed space and leaves the rest
    // of the filler in place.
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << errnoText(filler_);
        return 0;
    }
    // Large pieces while they fit, then ever smaller ones down to a byte.
    static const std::vector<char> zeros(1 << 20, 0);
    std::uint64_t written = 0;
    // Halves from 1 MiB down to 1 byte; the next halving gives 0 and ends the loop.
    for (std::size_t piece = zeros.size(); piece > 0; piece /= 2) {
        for (;;) {
            const ssize_t n = ::write(fd, zeros.data(), piece);
            // Full or failed, the next smaller piece is tried. A write may also take just part of
            // a piece, so the total goes by what was written.
            if (n <= 0) break;
            written += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    return written;
}

void SmallDisk::makeRoom(std::uint64_t bytes) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(filler_, ec);
    // Zero stands for removing the whole filler, as does any amount that reaches its size.
    // Otherwise the end is cut off: 10 MiB less 4 MiB leaves 6 MiB. tmpfs frees whole pages, so a
    // few bytes may free nothing.
    if (ec || bytes == 0 || bytes >= size) {
        fs::remove(filler_, ec);
        return;
    }
    fs::resize_file(filler_, size - bytes);
}

std::uint64_t SmallDisk::freeBytes() const {
    struct statvfs st {};
    if (::statvfs(mount_point_.c_str(), &st) != 0) return 0;
    // Counts the blocks open to ordinary users, in units of the fragment size: 256 of 4096 bytes
    // are 1 MiB. A failed query also gives 0, the same as a full disk.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// ---------------------------------------------------------------------------

std::vector<std::uint8_t> LocalClient::status() {
    // Old replies are dropped, so the one returned arrived after this call began.
    while (!peer_.receive(0).empty()) {
    }
    peer_.sendTo(kLocalPort, "hello");
    auto reply = peer_.receive(2000);
    EXPECT_EQ(reply.size(), 512u) << "from the local status port";
    reply.resize(512);
    return reply;
}

std::vector<LossLine> lossLines(const ServiceProcess& svc, std::size_t from) {
    std::vector<LossLine> out;
    const auto lines = svc.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        LossLine l;
        // sscanf counts conversions and not the text behind them, so a line broken off after the
        // second number would look complete. The extra character shows that the text up to there
        // matched, and the ending is compared separately. A line with 120 ms of silence at 4500 ms
        // gives ms 120 and at_ms 4500.
        char tail = 0;
        if (std::sscanf(lines[i].c_str(), "Rec loss: %ld ms of silence at %ld ms of the tak%c",
                        &l.ms, &l.at_ms, &tail) == 3 &&
            lines[i].ends_with(" ms of the take"))
            out.push_back(l);
    }
    return out;
}

std::uint64_t InterfaceClock::unwrap(std::uint32_t counter, double near) const {
    const double m = vif::kPatternFrameModulus;
    // Picks the number of whole turns that brings the counter closest to near. With a modulus of
    // 524288, counter 100 near frame 1048000 takes 2 turns and becomes 1048676. The result is
    // right as long as near is off by less than half a modulus.
    const double turns = std::round((near - counter) / m);
    return static_cast<std::uint64_t>(std::max(0.0, counter + turns * m));
}

namespace {

double blockStart(double frame) {
    // Frame 5000 lies in the block that starts at 4096.
    return std::floor(frame / kBlock) * kBlock;
}

// The whole frame number of the take's first frame.
double firstFrameOf(const ClockAlignment& a, const InterfaceClock& clock, const Moment& press) {
    // The middle of the press serves as the estimate, since the counter in the file does not say
    // how many turns came before.
    return static_cast<double>(clock.unwrap(
        a.first_frame, (clock.frameAt(press.asked) + clock.frameAt(press.answered)) / 2));
}

}  // namespace

::testing::AssertionResult takeBeginsAtThePress(const ClockAlignment& a,
                                                const InterfaceClock& clock, const Moment& press,
                                                int slack_blocks) {
    // Without sound first_frame is just its default 0, and placing it would give a meaningless
    // time.
    if (!a.sound) return ::testing::AssertionFailure() << "the take holds no sound to place";
    const double slack = slack_blocks * static_cast<double>(kBlock);
    const double first = firstFrameOf(a, clock, press);
    // From the block the interface was filling when the test asked to the
    // one it was filling when the answer came.
    const double lo = blockStart(clock.frameAt(press.asked)) - slack;
    // With the press between frames 5000 and 7000 and one block of slack, the take may begin from
    // 4096 - 2048 = 2048 up to 6144 + 2048 = 8192.
    const double hi = blockStart(clock.frameAt(press.answered)) + slack;
    std::ostringstream out;
    out.precision(3);
    out << std::fixed << "the take begins at " << first / clock.rate
        << " s of the interface's clock, the press was taken between "
        << clock.frameAt(press.asked) / clock.rate << " s and "
        << clock.frameAt(press.answered) / clock.rate << " s";
    // Slack does not excuse this: frames are counted from the start of capture in whole blocks, so
    // a first frame between two boundaries fails even inside the limits.
    if (std::fmod(first, kBlock) != 0)
        return ::testing::AssertionFailure() << out.str() << ": it begins inside a block";
    if (first < lo)
        return ::testing::AssertionFailure()
               << out.str() << ": " << (lo - first) / clock.rate << " s too early (" << slack_blocks
               << " blocks allowed)";
    if (first > hi)
        return ::testing::AssertionFailure()
               << out.str() << ": " << (first - hi) / clock.rate << " s too late (" << slack_blocks
               << " blocks allowed)";
    // The text goes along with success too, so it is there when a test expects the opposite.
    return ::testing::AssertionSuccess() << out.str();
}

::testing::AssertionResult takeEndsAtTheStop(const ClockAlignment& a, std::size_t frames,
                                             const InterfaceClock& clock, const Moment& press,
                                             const Moment& stop, int slack_blocks) {
    if (!a.sound) return ::testing::AssertionFailure() << "the take holds no sound to place";
    const double slack = slack_blocks * static_cast<double>(kBlock);
    // One past the last frame, so a take that ends with a full block has its end on a boundary.
    const double end = firstFrameOf(a, clock, press) + static_cast<double>(frames);
    // Up to the end of the block the stop was taken in.
    const double lo = blockStart(clock.frameAt(stop.asked)) + kBlock - slack;
    // A stop answered at frame 10000 falls in the block from 8192 to 10240, so with one block of
    // slack the take may end as late as 12288.
    const double hi = blockStart(clock.frameAt(stop.answered)) + kBlock + slack;
    std::ostringstream out;
    out.precision(3);
    out << std::fixed << "the take ends at " << end / clock.rate
        << " s of the interface's clock, the stop was taken between "
        << clock.frameAt(stop.asked) / clock.rate << " s and "
        << clock.frameAt(stop.answered) / clock.rate << " s";
    if (end < lo)
        return ::testing::AssertionFailure() << out.str() << ": " << (lo - end) / clock.rate
                                             << " s short (" << slack_blocks << " blocks allowed)";
    if (end > hi)
        return ::testing::AssertionFailure() << out.str() << ": " << (end - hi) / clock.rate
                                             << " s long (" << slack_blocks << " blocks allowed)";
    return ::testing::AssertionSuccess() << out.str();
}

double secondsMissingAtTheEnd(std::size_t frames, const InterfaceClock& clock, const Moment& press,
                              const Moment& end) {
    // Takes the shortest span the take can have had, from the press's answer to the asking of the
    // end, so slow replies do not count as lost sound. Asked at 10 s, answered at 2 s, with 336000
    // frames at 48000 Hz, 1 s is missing. A longer take gives a negative result.
    return end.asked - press.answered - static_cast<double>(frames) / clock.rate;
}

std::vector<TakeFile> readTake(const std::string& prefix) {
    std::vector<TakeFile> out;
    for (const auto& path : recordingFiles(prefix)) {
        // The decoded samples live for one round of the loop; just the figures and the alignment
        // are kept, so a long take is not held in memory for several channels at once.
        const Track t(path);
        TakeFile f;
        f.name = t.name;
        // The number follows the prefix directly and atoi stops at the extension. Names count from
        // 1 and the pattern from 0, so 03.wav is channel 2.
        f.channel = static_cast<unsigned>(std::atoi(t.name.c_str() + prefix.size())) - 1;
        f.size = t.size;
        f.data = t.data;
        f.rate = t.rate;
        f.header_ok = t.header_ok;
        f.frames = t.frame.size();
        f.clock = clockAlignment(t, f.channel);
        out.push_back(std::move(f));
    }
    return out;
}

// Gives one name for each second the take may have been named after, widened by 0.1 s on both
// sides. Asked at 10.05 and answered at 10.30, the span from 9.95 to 10.40 gives seconds 9 and 10.
std::vector<std::string> prefixesOf(const Moment& m) {
    std::vector<std::string> out;
    // The block the press was taken in began up to a block before the asking.
    for (auto t = static_cast<std::time_t>(std::floor(m.wall_asked - 0.1));
         t <= static_cast<std::time_t>(std::floor(m.wall_answered + 0.1)); ++t) {
        // Names are in local time, so the test has to run in the same time zone as the service.
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char name[64];
        std::snprintf(name, sizeof name, "track_%04d-%02d-%02d_%02d%02d%02d_", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        out.push_back(name);
    }
    return out;
}

// The checks do not stop at the first failure, so one run reports what is wrong with the header,
// the samples and both ends of the file.
void expectTrueToTheClock(const TakeFile& f, const InterfaceClock& clock, const Moment& press,
                          const Moment* stop, Silence silence, int slack_blocks) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(f.header_ok) << "size " << f.size;
    EXPECT_EQ(f.rate, clock.rate);
    // The header takes 44 bytes, so a file cut short or one with bytes the header does not count
    // fails here.
    EXPECT_EQ(f.size, 44u + f.data) << "the header is true to the file";
    EXPECT_TRUE(f.clock.aligned) << describe(f.clock);
    if (silence == Silence::kNone) {
        EXPECT_TRUE(f.clock.silences.empty()) << describe(f.clock);
    }
    EXPECT_TRUE(takeBeginsAtThePress(f.clock, clock, press, slack_blocks));
    // Without a stop the end is left unchecked, and secondsMissingAtTheEnd can measure it instead.
    if (stop != nullptr) {
        EXPECT_TRUE(takeEndsAtTheStop(f.clock, f.frames, clock, press, *stop, slack_blocks));
    }
}

unsigned faultSeed() {
    const char* given = std::getenv("QUORVEL_FAULT_SEED");
    // A value without digits reads as seed 0.
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    // Printed on each call, so that a failing run can be repeated by setting the variable to this
    // number.
    std::printf("random moments from QUORVEL_FAULT_SEED=%u\n", seed);
    ::testing::Test::RecordProperty("fault_seed", std::to_string(seed));
    return seed;
}

void ServiceOnFaultyDisk::TearDown() {
    // What the service said, for a failure's reader (the commands' echoes left out).
    if (HasFailure() && svc) {
        std::vector<std::string> said;
        for (const auto& line : svc->lines())
            if (!line.starts_with("Server-Packet contains")) said.push_back(line);
        // The last 60 lines, or fewer when there are not as many: with 75 the list starts at 15.
        const std::size_t from = said.size() > 60 ? said.size() - 60 : 0;
        std::printf("The service's last %zu lines:\n", said.size() - from);
        for (std::size_t i = from; i < said.size(); ++i) std::printf("  %s\n", said[i].c_str());
    }
    // The service goes first because its open files would keep the mounts busy, and each disk's
    // destructor would wait out its deadline before detaching.
    svc.reset();
    stallfs.reset();
    loop_disk.reset();
    small_disk.reset();
}

InterfaceClock ServiceOnFaultyDisk::interfaceClock() const {
    const auto hw = vif.events("capture", "hw_params");
    // Takes the latest rate granted, as the stream may have been configured more than once. With
    // no such event the rate is 0, which the divisions by it cannot use, so capture has to be set
    // up before this is called.
    return {captureStarted(), hw.empty() ? 0u : static_cast<unsigned>(hw.back().number("rate"))};
}

bool ServiceOnFaultyDisk::filesAppear(const std::string& prefix, std::size_t count,
                                      int timeout_ms) {
    // Counts names in the directory and says nothing of their contents: a file still being written
    // counts.
    return waitUntil([&] { return recordingFiles(prefix).size() >= count; }, timeout_ms);
}

int ServiceOnFaultyDisk::countLines(const std::string& needle, std::size_t from) const {
    return svc->countLines(needle, from);
}

}  // namespace quorvel::e2e
