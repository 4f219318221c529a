#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

// The kinds of file a stick can hold besides folders and regular files, made
// at path; false when this machine does not let them be made (a device node
// needs the right to make one).
bool makeFifo(const std::string& path);
bool makeSocket(const std::string& path);
bool makeDeviceNode(const std::string& path);
bool makeSymlink(const std::string& target, const std::string& path);

// Guards a test against an open that waits on a FIFO for a writer, as a
// blocking open of one does: after a generous while the FIFOs get a writer
// each, so that the waiting open returns and the test fails instead of hanging.
class FifoWatchdog {
  public:
    explicit FifoWatchdog(std::vector<std::string> fifos);
    ~FifoWatchdog();
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // Whether an open had to be released.
    bool fired() const { return fired_.load(); }

  private:
    std::vector<std::string> fifos_;
    std::mutex mu_;
    std::condition_variable done_;
    bool stop_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

}  // namespace quorvel::test
