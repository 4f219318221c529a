// stallfs: a passthrough file system over a backing folder whose writes can be
// held for a while, as a disk holds them while it spins up or commits its
// journal.
//
//   stallfs BACKING MOUNTPOINT CONTROL_SOCKET LOG [FUSE OPTIONS...]
//
// Every operation goes to the same file or folder under BACKING (pread and
// pwrite at the same offsets, fdatasync as fdatasync, statfs of the backing
// file system). Operations that change the disk (write, create, mknod, mkdir,
// unlink, rmdir, rename, link, symlink, truncate, chmod, chown, utimens,
// fallocate, fsync and fdatasync, an open that truncates) pass through a gate;
// reads, look-ups, listings and statfs never do, since a stalled disk still
// serves them from its cache.
//
// Commands, one line per connection on the UNIX stream socket CONTROL_SOCKET,
// each answered with one line ("ok ..." or "error ..."):
//   stall MS        the gate closes now, for MS milliseconds
//   stall-next MS   the gate closes for MS milliseconds at the next operation
//                   that changes the disk, which is the first one held
//   release         ends a stall (or an armed one) at once
//   state           "ok idle", "ok armed" or "ok stalled"
// An operation that reaches a closed gate waits until it opens again; one
// already past it finishes. Each stall appends two lines to LOG, with
// CLOCK_MONOTONIC seconds:
//   begin t=SECONDS ms=MS by=OPERATION path=PATH   (by=command for "stall")
//   end t=SECONDS held=OPERATIONS
// "end" is written once the gate has opened, before the held operations go on.
// The daemon runs in the foreground and ends on SIGTERM or when the file
// system is unmounted.
#define FUSE_USE_VERSION 314

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The stall switch: open, armed for the next change, or closed until a moment.
class Gate {
  public:
    explicit Gate(int log_fd) : log_fd_(log_fd), closer_([this] { closeLoop(); }) {}
    ~Gate() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        changed_.notify_all();
        closer_.join();
    }

    // Called by every operation that changes the disk, before it does.
    void pass(const char* op, const char* path) {
        std::unique_lock<std::mutex> lock(mu_);
        if (state_ == State::kArmed) openWindow(armed_ms_, op, path);
        if (state_ != State::kStalled) return;
        ++held_;
        changed_.wait(lock, [this] { return state_ != State::kStalled; });
    }

    std::string command(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        long ms = 0;
        char word[32] = {};
        const int fields = std::sscanf(line.c_str(), "%31s %ld", word, &ms);
        const std::string cmd = fields >= 1 ? word : "";
        if (cmd == "state")
            return state_ == State::kIdle    ? "ok idle"
                   : state_ == State::kArmed ? "ok armed"
                                             : "ok stalled";
        if (cmd == "release") {
            if (state_ == State::kArmed) state_ = State::kIdle;
            if (state_ == State::kStalled) until_ = Clock::now();
            changed_.notify_all();
            return "ok";
        }
        if ((cmd == "stall" || cmd == "stall-next") && fields == 2 && ms > 0) {
            if (state_ != State::kIdle) return "error busy";
            if (cmd == "stall") {
                openWindow(ms, "command", "-");
                return "ok stalled";
            }
            state_ = State::kArmed;
            armed_ms_ = ms;
            return "ok armed";
        }
        return "error unknown command";
    }

  private:
    enum class State { kIdle, kArmed, kStalled };

    void openWindow(long ms, const char* op, const char* path) {
        state_ = State::kStalled;
        held_ = 0;
        until_ = Clock::now() + std::chrono::milliseconds(ms);
        log("begin t=%.6f ms=%ld by=%s path=%s\n", monotonicSeconds(), ms, op, path);
        changed_.notify_all();
    }

    // Opens the gate when its moment comes.
    void closeLoop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || state_ == State::kStalled; });
            if (quit_) return;
            while (!quit_ && Clock::now() < until_) changed_.wait_until(lock, until_);
            state_ = State::kIdle;
            log("end t=%.6f held=%d\n", monotonicSeconds(), held_);
            changed_.notify_all();
        }
    }

    template <typename... Args>
    void log(const char* format, Args... args) {
        char line[4096];
        const int n = std::snprintf(line, sizeof line, format, args...);
        if (n > 0 && log_fd_ >= 0) [[maybe_unused]]
            const ssize_t w = ::write(log_fd_, line, std::min<std::size_t>(sizeof line - 1, n));
    }

    int log_fd_;
    std::mutex mu_;
    std::condition_variable changed_;
    State state_ = State::kIdle;
    long armed_ms_ = 0;
    Clock::time_point until_{};
    int held_ = 0;
    bool quit_ = false;
    std::thread closer_;
};

struct Daemon {
    int backing = -1;  // the backing folder, which every path is relative to
    Gate* gate = nullptr;
};

Daemon& daemon() {
    return *static_cast<Daemon*>(fuse_get_context()->private_data);
}

// The backing path of a path of the file system: relative to the backing folder.
std::string rel(const char* path) {
    while (*path == '/') ++path;
    return *path == 0 ? std::string(".") : std::string(path);
}

int result(int r) {
    return r < 0 ? -errno : r;
}

void hold(const char* op, const char* path) {
    daemon().gate->pass(op, path);
}

void* fsInit(fuse_conn_info*, fuse_config* cfg) {
    // The kernel keeps nothing about names or attributes, so what the tests
    // see through the mount is what the backing folder holds at that moment.
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
    return result(::fstatat(daemon().backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int fsAccess(const char* path, int mask) {
    return result(::faccessat(daemon().backing, rel(path).c_str(), mask, 0));
}

int fsReadlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlinkat(daemon().backing, rel(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = 0;
    return 0;
}

// An open directory, kept in the 64-bit handle FUSE gives each open.
DIR* dirOf(const fuse_file_info* fi) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): FUSE hands back the pointer stored there
    return reinterpret_cast<DIR*>(fi->fh);
}

int fsOpendir(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(daemon().backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(d);
    return 0;
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags) {
    DIR* d = dirOf(fi);
    if (offset != 0)
        ::seekdir(d, offset);
    else
        ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, ::telldir(d), static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    return 0;
}

int fsReleasedir(const char*, fuse_file_info* fi) {
    ::closedir(dirOf(fi));
    return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t dev) {
    hold("mknod", path);
    return result(::mknodat(daemon().backing, rel(path).c_str(), mode, dev));
}

int fsMkdir(const char* path, mode_t mode) {
    hold("mkdir", path);
    return result(::mkdirat(daemon().backing, rel(path).c_str(), mode));
}

int fsUnlink(const char* path) {
    hold("unlink", path);
    return result(::unlinkat(daemon().backing, rel(path).c_str(), 0));
}

int fsRmdir(const char* path) {
    hold("rmdir", path);
    return result(::unlinkat(daemon().backing, rel(path).c_str(), AT_REMOVEDIR));
}

int fsSymlink(const char* target, const char* path) {
    hold("symlink", path);
    return result(::symlinkat(target, daemon().backing, rel(path).c_str()));
}

int fsRename(const char* from, const char* to, unsigned int flags) {
    hold("rename", from);
    const int b = daemon().backing;
    return result(::renameat2(b, rel(from).c_str(), b, rel(to).c_str(), flags));
}

int fsLink(const char* from, const char* to) {
    hold("link", to);
    const int b = daemon().backing;
    return result(::linkat(b, rel(from).c_str(), b, rel(to).c_str(), 0));
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    hold("chmod", path);
    if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
    return result(::fchmodat(daemon().backing, rel(path).c_str(), mode, 0));
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    hold("chown", path);
    if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return result(::fchownat(daemon().backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
    hold("truncate", path);
    if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
    const int fd = ::openat(daemon().backing, rel(path).c_str(), O_WRONLY);
    if (fd < 0) return -errno;
    const int r = result(::ftruncate(fd, size));
    ::close(fd);
    return r;
}

int fsUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    hold("utimens", path);
    if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
    return result(::utimensat(daemon().backing, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    hold("create", path);
    const int fd = ::openat(daemon().backing, rel(path).c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_TRUNC) != 0) hold("open", path);
    const int fd = ::openat(daemon().backing, rel(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    hold("write", path);
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fsStatfs(const char*, struct statvfs* st) {
    return result(::fstatvfs(daemon().backing, st));
}

int fsRelease(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fsFsync(const char* path, int datasync, fuse_file_info* fi) {
    hold(datasync != 0 ? "fdatasync" : "fsync", path);
    const int fd = static_cast<int>(fi->fh);
    return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int fsFsyncdir(const char* path, int datasync, fuse_file_info* fi) {
    hold("fsyncdir", path);
    const int fd = ::dirfd(dirOf(fi));
    return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int fsFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    hold("fallocate", path);
    return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int fsFlock(const char*, fuse_file_info* fi, int op) {
    return result(::flock(static_cast<int>(fi->fh), op));
}

off_t fsLseek(const char*, off_t offset, int whence, fuse_file_info* fi) {
    const off_t r = ::lseek(static_cast<int>(fi->fh), offset, whence);
    return r < 0 ? -errno : r;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.access = fsAccess;
    ops.readlink = fsReadlink;
    ops.opendir = fsOpendir;
    ops.readdir = fsReaddir;
    ops.releasedir = fsReleasedir;
    ops.mknod = fsMknod;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsRmdir;
    ops.symlink = fsSymlink;
    ops.rename = fsRename;
    ops.link = fsLink;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.utimens = fsUtimens;
    ops.create = fsCreate;
    ops.open = fsOpen;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.statfs = fsStatfs;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.fsyncdir = fsFsyncdir;
    ops.fallocate = fsFallocate;
    ops.flock = fsFlock;
    ops.lseek = fsLseek;
    return ops;
}

// Answers one command per connection until the listening socket is shut down.
void serveControl(int listener, Gate& gate) {
    for (;;) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string line;
        char c = 0;
        while (line.size() < 256 && ::read(conn, &c, 1) == 1 && c != '\n') line += c;
        const std::string reply = gate.command(line) + "\n";
        [[maybe_unused]] const ssize_t w = ::write(conn, reply.data(), reply.size());
        ::close(conn);
    }
}

int listenOn(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL_SOCKET LOG [FUSE OPTIONS...]\n",
                     argv[0]);
        return 2;
    }
    Daemon d;
    d.backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int log_fd = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        std::perror(argv[4]);
        return 1;
    }
    const int listener = listenOn(argv[3]);
    if (listener < 0) {
        std::perror(argv[3]);
        return 1;
    }
    Gate gate(log_fd);
    d.gate = &gate;
    std::thread control([listener, &gate] { serveControl(listener, gate); });

    // Foreground, with enough workers that operations held at the gate leave
    // some for the reads and look-ups that go on meanwhile.
    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                            const_cast<char*>("fsname=stallfs,subtype=stallfs,max_threads=64")};
    for (int i = 5; i < argc; ++i) args.push_back(argv[i]);
    const fuse_operations ops = operations();
    const int status = fuse_main(static_cast<int>(args.size()), args.data(), &ops, &d);

    gate.command("release");
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    control.join();
    ::unlink(argv[3]);
    return status;
}
