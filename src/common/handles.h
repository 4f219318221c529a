#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace quorvel {

// A file descriptor closed by its owner. Every descriptor of the service is
// opened close-on-exec besides, so that the commands it starts through the
// shell hold none of its files, sockets or the update FIFO.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held (its result is not examined) and takes fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// An open directory stream, closed by its owner (the C library opens the
// streams of opendir and scandir close-on-exec).
class DirHandle {
  public:
    explicit DirHandle(const char* path) : dir_(::opendir(path)) {}
    ~DirHandle() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;

    explicit operator bool() const { return dir_ != nullptr; }
    // The next entry, or null at the end.
    const dirent* next() { return ::readdir(dir_); }

  private:
    DIR* dir_;
};

// The entries scandir returned, freed with their owner.
class ScandirEntries {
  public:
    ScandirEntries(const char* path, int (*filter)(const dirent*),
                   int (*compare)(const dirent**, const dirent**))
        : count_(::scandir(path, &entries_, filter, compare)) {}
    ~ScandirEntries() {
        for (int i = 0; i < count_; ++i) std::free(entries_[i]);
        std::free(entries_);
    }
    ScandirEntries(const ScandirEntries&) = delete;
    ScandirEntries& operator=(const ScandirEntries&) = delete;

    // The number of entries, or -1 when the scan failed.
    int count() const { return count_; }
    const dirent* operator[](int i) const { return entries_[i]; }

  private:
    dirent** entries_ = nullptr;
    int count_;
};

}  // namespace quorvel
