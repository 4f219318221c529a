#pragma once

// The disk faults of a bad evening, made with real mechanisms under /mnt/hdd
// inside the sandbox: a disk that holds its writes for a while (stallfs, a
// FUSE passthrough), a power cut (ext4 on a loop device, shut down without
// flushing its journal) and a full disk (a small tmpfs filled to the brim);
// and what the tests of the service on them read back: the status's loss
// figures, the loss lines of its log, and where a take lies on the
// interface's clock.
//
// Each disk is mounted over /mnt/hdd with an empty tracks/ folder while its
// object lives, and taken away when it ends, also after a failed assertion;
// the sandbox's own /mnt/hdd/tracks is there again afterwards. End the
// service first: it holds files on the disk.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace quorvel::e2e {

// stallfs over mount_point, backed by a folder in the sandbox's /tmp.
class StallFs {
  public:
    explicit StallFs(std::string mount_point = "/mnt/hdd");
    ~StallFs();
    StallFs(const StallFs&) = delete;
    StallFs& operator=(const StallFs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& backing() const { return backing_; }

    // Holds every write from now on for ms milliseconds.
    void stallNow(int ms);
    // Holds every write for ms milliseconds from the next one on.
    void stallAtNextWrite(int ms);
    // Ends a stall at once.
    void release();

    // One stall as the file system saw it, CLOCK_MONOTONIC seconds; end is 0
    // while the writes are still held.
    struct Window {
        double begin = 0, end = 0;
        int ms = 0;
        std::string by;    // the operation that began it, or "command"
        std::string path;  // the file it was for
        int held = 0;      // operations that waited for its end
    };
    std::vector<Window> windows() const;
    // Waits until stall number i (from 0) has begun / has ended.
    std::optional<Window> waitForBegin(std::size_t i, int timeout_ms) const;
    std::optional<Window> waitForEnd(std::size_t i, int timeout_ms) const;

  private:
    std::string request(const std::string& line) const;
    void unmount();

    test::TempDir dir_;
    std::string mount_point_, backing_, socket_, log_, errors_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

// ext4 on a loop device over an image in the sandbox's /tmp, mounted at
// mount_point. The loop device clears itself when the file system is
// unmounted, so none outlives the test.
class LoopDisk {
  public:
    explicit LoopDisk(int mib, std::string mount_point = "/mnt/hdd");
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    // A power cut as the disk sees it: the file system stops at once
    // (FS_IOC_SHUTDOWN, the journal not flushed); what it had not made
    // durable never reaches the image, and every later write fails.
    void cut();
    void unmount();
    // Mounts the image again, as at the next boot: ext4 replays its journal.
    void mount();
    // The variables that give the service the board's "sync" for this disk
    // alone (the sandbox's stands in and flushes nothing): the periodic flush
    // then reaches the disk under test, and nothing else of the machine.
    std::map<std::string, std::string> boardSync() const;

  private:
    test::TempDir dir_;
    std::string mount_point_, image_;
    bool mounted_ = false;
};

// A tmpfs of bytes at mount_point.
class SmallDisk {
  public:
    explicit SmallDisk(std::uint64_t bytes, std::string mount_point = "/mnt/hdd");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Fills the disk to the brim with a file of its own (beside tracks/), and
    // returns the bytes the file took.
    std::uint64_t fill();
    // Makes room again: the filler shrinks by bytes, or goes when bytes is 0.
    void makeRoom(std::uint64_t bytes = 0);
    std::uint64_t freeBytes() const;

  private:
    std::string mount_point_, filler_;
    bool mounted_ = false;
};

// The status figures of a loss: byte 96 (loss events, up to 100) and the
// free space in MiB (bytes 100..103).
inline int samplesLost(const std::vector<std::uint8_t>& r) {
    return r[96];
}
inline std::int32_t freeSpaceMiB(const std::vector<std::uint8_t>& r) {
    return static_cast<std::int32_t>(le32(&r[100]));
}

// A client of the local status port, whose replies also carry the
// milliseconds of audio the running (or last) take lost, bytes 104..107.
class LocalClient {
  public:
    // The next reply after asking, 512 bytes of zeros when none came.
    std::vector<std::uint8_t> status();
    std::uint32_t lostMs() { return le32(&status()[104]); }

  private:
    test::UdpPeer peer_;
};

// The service's line for one loss episode: "Rec loss: <N> ms of silence at
// <T> ms of the take".
struct LossLine {
    long ms = 0, at_ms = 0;
};
std::vector<LossLine> lossLines(const ServiceProcess& svc, std::size_t from = 0);

// The interface's frame counter against CLOCK_MONOTONIC: it counts from its
// capture start at `rate` frames a second (at speed 1, with no re-open).
struct InterfaceClock {
    double start = 0;
    unsigned rate = 0;
    double frameAt(double t) const { return (t - start) * rate; }
    // The whole frame number a pattern counter (mod 2^19) stands for, near frame.
    std::uint64_t unwrap(std::uint32_t counter, double near) const;
};

// Where a take lies on the interface's clock. Its first frame is that of the
// block in which the press was taken, and it ends with the block in which
// the stop was, each within slack_blocks (for the block before or after, and
// for the time between the test's asking and the answer).
::testing::AssertionResult takeBeginsAtThePress(const ClockAlignment& a,
                                                const InterfaceClock& clock, const Moment& press,
                                                int slack_blocks);
::testing::AssertionResult takeEndsAtTheStop(const ClockAlignment& a, std::size_t frames,
                                             const InterfaceClock& clock, const Moment& press,
                                             const Moment& stop, int slack_blocks);
// The seconds of the interface's clock from the take's press to a moment
// that the take does not hold (a power cut loses them): at least the time
// from the press's answer to the moment's asking, less what the take holds.
double secondsMissingAtTheEnd(std::size_t frames, const InterfaceClock& clock, const Moment& press,
                              const Moment& end);

// One file of a take, read back and checked against the clock, without its
// samples (a take of 32 long files would not fit in memory at once).
struct TakeFile {
    std::string name;
    unsigned channel = 0;  // from its name: NN - 1
    std::uint64_t size = 0;
    std::uint32_t data = 0, rate = 0;
    bool header_ok = false;
    std::size_t frames = 0;  // the frames the file holds (header or size, the smaller)
    ClockAlignment clock;
};
std::vector<TakeFile> readTake(const std::string& prefix);

// What every file of a take must be: a header true to the file at the
// interface's rate, the interface's frames in order and in time (with
// silence only where frames were lost, when that is allowed), from the press
// on and, when the take was stopped, up to the stop, within slack_blocks.
enum class Silence { kNone, kWhereLost };
void expectTrueToTheClock(const TakeFile& f, const InterfaceClock& clock, const Moment& press,
                          const Moment* stop, Silence silence, int slack_blocks = 2);

// The "track_%04d-%02d-%02d_%02d%02d%02d_" names of the local seconds a moment spans.
std::vector<std::string> prefixesOf(const Moment& m);

// A seed for the random moments of a test: QUORVEL_FAULT_SEED when set, else
// a fresh one; printed, so that a failing run can be repeated.
unsigned faultSeed();

// The service recording on a disk of the kit. The disk outlives the service:
// TearDown ends the service before the disk goes.
class ServiceOnFaultyDisk : public ServiceOnInterface {
  protected:
    void TearDown() override;
    // The interface's clock, once capture runs.
    InterfaceClock interfaceClock() const;
    // Waits until the recording has its files (count) in the track directory.
    bool filesAppear(const std::string& prefix, std::size_t count, int timeout_ms);
    int countLines(const std::string& needle, std::size_t from = 0) const;

    std::unique_ptr<StallFs> stallfs;
    std::unique_ptr<LoopDisk> loop_disk;
    std::unique_ptr<SmallDisk> small_disk;
};

}  // namespace quorvel::e2e
