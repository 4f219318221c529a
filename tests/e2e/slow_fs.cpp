// A slow stick: a read-only FUSE file system (libfuse3) that shows a backing
// folder and serves its files' contents slowly, as a failing or cheap USB
// stick does, or never.
//
//   quorvel_slow_fs BACKING MOUNTPOINT [--read-delay-ms N] [--hang NAME]...
//
// Every read of a file's contents waits N ms first (no caching: each read of
// the reader reaches here); a read of a file named NAME (its last path
// component) never returns, until the file system is unmounted. Listing and
// the files' attributes are served at once. Runs in the foreground until it is
// unmounted or ended; mounting needs root (the tests run in the sandbox).
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/argv.h"

namespace {

struct Config {
    std::string backing;
    int read_delay_ms = 0;
    std::set<std::string> hang;
};

Config& config() {
    static Config c;
    return c;
}

std::string real(const char* path) {
    return config().backing + path;
}

std::string lastComponent(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    return ::lstat(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    DIR* d = ::opendir(real(path).c_str());
    if (d == nullptr) return -errno;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(e->d_type) << 12;
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(d);
    return 0;
}

int open(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = ::open(real(path).c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    // Every read of the reader comes here, to be slow; nothing is cached.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (config().hang.count(lastComponent(path)) != 0) {
        // Never answered: only an unmount (or a fatal signal to the reader) ends it.
        static std::mutex mu;
        static std::condition_variable never;
        std::unique_lock<std::mutex> lock(mu);
        never.wait(lock, [] { return false; });
    }
    if (config().read_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(config().read_delay_ms));
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

void* init(fuse_conn_info*, fuse_config* cfg) {
    // What the stick holds now, every time: the tests change the backing folder.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return nullptr;
}

int usage() {
    std::fprintf(
        stderr, "usage: quorvel_slow_fs BACKING MOUNTPOINT [--read-delay-ms N] [--hang NAME]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    char backing[PATH_MAX];
    if (::realpath(argv[1], backing) == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    config().backing = backing;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--read-delay-ms" && i + 1 < argc)
            config().read_delay_ms = std::atoi(argv[++i]);
        else if (a == "--hang" && i + 1 < argc)
            config().hang.insert(argv[++i]);
        else
            return usage();
    }
    fuse_operations ops{};
    ops.getattr = getattr;
    ops.readlink = readlink;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    ops.release = release;
    ops.init = init;
    // Foreground, read-only, and readable by every user (the reader may not be root).
    std::vector<std::string> args = {"quorvel_slow_fs", "-f", "-o",
                                     "ro,allow_other,max_threads=16,fsname=quorvel-slow-stick",
                                     argv[2]};
    std::vector<char*> fuse_argv = quorvel::test::argvOf(args);
    return fuse_main(static_cast<int>(args.size()), fuse_argv.data(), &ops, nullptr);
}
