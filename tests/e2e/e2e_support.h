#pragma once

// What the end-to-end tests of the service on the virtual interface share: the
// app on the control port, the service started on the interface, track files
// read back through the capture pattern, and waiting for a condition.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "harness.h"
#include "support/udp.h"
#include "support/vif_harness.h"

namespace quorvel::e2e {

inline constexpr std::uint32_t kHalfFrames = 131072;
inline constexpr std::uint32_t kBlock = 2048;
inline const char* const kTrackDir = "/mnt/hdd/tracks";

// The service built with ThreadSanitizer runs many times slower, so the
// interface's clock is slowed with it, and the recorder keeps its margin.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

std::uint32_t le32(const std::uint8_t* p);

// Polls done every 20 ms until it holds or timeout_ms have passed.
bool waitUntil(const std::function<bool()>& done, int timeout_ms);

// A track file read back: its header, and its samples as the capture pattern
// decodes them.
struct Track {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t riff = 0, rate = 0, byte_rate = 0, data = 0;
    bool header_ok = false;  // every fixed field of a mono 24-bit PCM header
    std::vector<unsigned> channel;
    std::vector<std::uint32_t> frame;
    std::vector<bool> silent;  // the sample is 0

    explicit Track(const std::filesystem::path& path);
    // Indexes where the frame counter does not follow the frame before.
    std::vector<std::size_t> jumps() const;
};

// Walks a track block by block. A block of zeros is silence and is counted in
// silent_blocks; every other block must hold channel c's frames of the
// interface, each the one after the frame before. Across silence that is the
// frame where they stopped (the interface delivered nothing meanwhile), or,
// with lost_in_place, the frame after the silence's own frames (the frames
// were delivered and the service lost them). A frame out of place is a fatal
// failure.
void expectFramesInOrder(const Track& t, unsigned c, int& silent_blocks,
                         bool lost_in_place = false);

// A run of samples in a track: its first sample and its length, in frames.
struct Span {
    std::size_t at = 0, frames = 0;
};

// How a track lines up with the interface's clock: each sample is either the
// capture pattern of its channel at the frame the interface had reached there
// (counted on from the track's first frame, as if every silent sample stood
// for a frame that was lost), or silence. So a gap the recorder closed up, a
// frame written twice, another input's audio or a track that lost its place
// in time shows as a wrong sample.
struct ClockAlignment {
    bool aligned = false;           // every sample is one or the other
    std::size_t first_wrong = 0;    // when not aligned: the first sample that is neither
    std::string wrong;              // and what it holds instead
    bool sound = false;             // some sample is the pattern, so first_frame is known
    std::uint32_t first_frame = 0;  // the frame counter the track's first sample stands for
    std::vector<Span> silences;     // the silent runs, in order
    std::size_t silentFrames() const;
};
ClockAlignment clockAlignment(const Track& t, unsigned channel);
// A description for a failure message: where it went wrong and the silences.
std::string describe(const ClockAlignment& a);

// The files of one recording, in channel order.
std::vector<std::filesystem::path> recordingFiles(const std::string& prefix);
std::vector<Track> recording(const std::string& prefix);

// Whether something is mounted at path, from the mount table (a FUSE mount
// whose daemon has gone answers no stat, but is listed all the same).
bool mountedAt(const std::string& path);
// Puts back an empty track directory on the sandbox's own /mnt, whatever was
// mounted over /mnt/hdd or the track directory before.
void restoreTrackDisk();

// The service's resident memory in KiB (VmRSS), or -1.
long residentKiB(pid_t pid);
// The highest resident memory the service has had, in KiB (VmHWM), or -1.
long peakResidentKiB(pid_t pid);
// The budget of resident memory at the peak of any job (docs/performance.md).
inline constexpr long kPeakBudgetKiB = 75 * 1024;

// A slow stick over a mount point: a FUSE file system (tests/e2e/slow_fs.cpp)
// that shows the backing folder and waits read_delay_ms before each read of a
// file's contents, and never answers a read of a file named in hang. Unmounted
// at the end.
class SlowStick {
  public:
    SlowStick(const std::string& backing, const std::string& mount_point, int read_delay_ms,
              const std::vector<std::string>& hang = {});
    ~SlowStick();
    SlowStick(const SlowStick&) = delete;
    SlowStick& operator=(const SlowStick&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::string mount_point_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

// In a sanitizer build the resident size also holds the sanitizer's own memory
// (its shadow of the pages the service touches, which the buffers mapped anew
// at every job touch again; ASan's quarantine), which grows by tens of MiB with
// no leak of the service's (seen under ThreadSanitizer in the shadow's range):
// what the service keeps is checked in the plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentIsTheServices = false;
#else
inline constexpr bool kResidentIsTheServices = true;
#endif

// When the test made something happen: CLOCK_MONOTONIC seconds (the virtual
// interface's event times) when it asked and when the answer came, so the
// moment the service took it lies between the two; and the wall clock then.
struct Moment {
    double asked = 0, answered = 0;
    double wall_asked = 0, wall_answered = 0;  // seconds since the epoch
};
Moment momentNow();
// Ends the moment now.
void answered(Moment& m);

// The service on the virtual interface, with the app on the control port.
class ServiceOnInterface : public ::testing::Test {
  protected:
    // speed: how much faster than real time the interface runs (in a plain
    // build); waits until capture runs and the control socket listens. env:
    // variables set for the service besides the interface's.
    void startService(int speed, const std::map<std::string, std::string>& env = {});
    // Sends a command and returns the reply to it.
    std::vector<std::uint8_t> command(const std::string& text);
    // Sends a command and returns the reply built in the iteration that took it
    // (the one echoing its second byte), with the moment it was taken.
    std::vector<std::uint8_t> commandTaken(const std::string& text, Moment& taken);
    // The next status reply (512 bytes of zeros when none came within 2 s).
    std::vector<std::uint8_t> status();
    // The first status reply built from now on: those still queued are dropped.
    std::vector<std::uint8_t> latestStatus();
    static std::uint32_t rectime(const std::vector<std::uint8_t>& r) { return le32(&r[120]); }
    // Waits until the status shows a recording position of at least frames.
    bool recordedAtLeast(std::uint32_t frames, int timeout_ms);
    // Starts a recording and returns its name prefix from the recorder's line;
    // press, when given, receives the moment rec_record was taken.
    std::string record(Moment* press = nullptr);
    void stop(Moment* at = nullptr);
    // When the interface's capture stream started for the service's process
    // (CLOCK_MONOTONIC seconds), from its event log; the frame counter counts
    // from there at the granted rate.
    double captureStarted() const;

    test::vif::ControlDir vif;
    std::unique_ptr<ServiceProcess> svc;
    test::UdpPeer app;
};

}  // namespace quorvel::e2e
