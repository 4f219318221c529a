// A long recording of all 32 inputs at 48 kHz on the virtual interface, run
// faster than real time, checked sample by sample against the capture pattern
// while it grows: every file holds its own channel, frame after frame, none
// lost and none twice, and all files the same frames; the service's resident
// memory stays flat.
//
// QUORVEL_SOAK_SECONDS sets the seconds of audio (180 by default: the short
// run of the test command; scripts/soak.sh runs an hour), QUORVEL_SOAK_SPEED
// the interface's speed factor. The files are checked as the recorder's
// headers grow and the checked part is punched out of them, so the small
// tmpfs under /mnt/hdd holds only what is not checked yet. The recorder starts
// new files after 663,748,608 frames (3 h 50 min at 48 kHz), beyond an hour:
// that split is covered by the recorder's unit tests, not here.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "pattern.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace vif = quorvel::vif;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr int kChannels = 32;
constexpr off_t kPage = 4096;

long envOr(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atol(v) : fallback;
}

// One track file checked while the recorder writes it: up to what its header
// states, which the recorder brings up to date after each half.
class GrowingTrack {
  public:
    GrowingTrack(const std::string& path, unsigned channel)
        : path_(path), channel_(channel), fd_(::open(path.c_str(), O_RDWR)) {}
    ~GrowingTrack() {
        if (fd_ >= 0) ::close(fd_);
    }
    GrowingTrack(const GrowingTrack&) = delete;
    GrowingTrack& operator=(const GrowingTrack&) = delete;

    bool opened() const { return fd_ >= 0; }
    // Checks what the header now covers; false at the first sample out of
    // place (with the reason in error()).
    bool check(std::vector<std::uint8_t>& buf) {
        std::uint8_t h[4];
        if (::pread(fd_, h, 4, 40) != 4) return true;
        const std::uint64_t data = le32(h);
        while (checked_ + 3 <= data) {
            const std::uint64_t want = std::min<std::uint64_t>(data - checked_, buf.size()) / 3 * 3;
            const ssize_t got = ::pread(fd_, buf.data(), want, static_cast<off_t>(44 + checked_));
            if (got != static_cast<ssize_t>(want)) return fail("short read of checked data");
            for (std::size_t i = 0; i < want; i += 3) {
                const auto sample = static_cast<std::int32_t>(
                    static_cast<std::uint32_t>(buf[i] << 8 | buf[i + 1] << 16) |
                    static_cast<std::uint32_t>(buf[i + 2]) << 24);
                const std::uint32_t frame = vif::patternFrame(sample);
                if (vif::patternChannel(sample) != channel_)
                    return fail("channel " + std::to_string(vif::patternChannel(sample)));
                if (frames_ == 0)
                    first_ = frame;
                else if (frame != vif::patternFrameAfter(last_, 1))
                    return fail("frame " + std::to_string(frame) + " after " +
                                std::to_string(last_));
                last_ = frame;
                ++frames_;
            }
            checked_ += want;
            // What is checked leaves the disk; the header's page stays.
            const off_t end = static_cast<off_t>(44 + checked_) / kPage * kPage;
            if (end > punched_) {
                ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched_,
                            end - punched_);
                punched_ = end;
            }
        }
        return true;
    }
    std::uint64_t frames() const { return frames_; }
    std::uint32_t first() const { return first_; }
    const std::string& error() const { return error_; }
    std::uint64_t headerData() const {
        std::uint8_t h[4] = {};
        return ::pread(fd_, h, 4, 40) == 4 ? le32(h) : 0;
    }
    std::uint64_t size() const { return fs::file_size(path_); }

  private:
    bool fail(const std::string& what) {
        error_ = path_ + " at frame index " + std::to_string(frames_) + ": " + what;
        return false;
    }

    std::string path_;
    unsigned channel_;
    int fd_;
    std::uint64_t checked_ = 0;  // data bytes checked
    off_t punched_ = kPage;
    std::uint64_t frames_ = 0;
    std::uint32_t first_ = 0, last_ = 0;
    std::string error_;
};

class Soak : public ServiceOnInterface {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mount("quorvel-soak-hdd", "/mnt/hdd", "tmpfs", 0, "size=1g"), 0);
        ASSERT_TRUE(fs::create_directory(kTrackDir));
        vif.set("rates", "48000");
    }
    void TearDown() override {
        svc.reset();
        ::umount2("/mnt/hdd", MNT_DETACH);
    }
};

TEST_F(Soak, ThirtyTwoChannelsSampleBySampleWithFlatMemory) {
    const long seconds = envOr("QUORVEL_SOAK_SECONDS", 180);
    const long speed = envOr("QUORVEL_SOAK_SPEED", 12);
    const std::uint64_t target = static_cast<std::uint64_t>(seconds) * kRate;
    ASSERT_NO_FATAL_FAILURE(startService(static_cast<int>(speed)));
    command("rec_select");
    const std::string prefix = record();
    ASSERT_FALSE(prefix.empty());

    std::vector<std::unique_ptr<GrowingTrack>> tracks;
    ASSERT_TRUE(waitUntil(
        [&] {
            return static_cast<int>(std::distance(fs::directory_iterator(kTrackDir),
                                                  fs::directory_iterator())) == kChannels;
        },
        10000));
    for (int c = 0; c < kChannels; ++c) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.wav", c + 1);
        tracks.push_back(std::make_unique<GrowingTrack>(
            std::string(kTrackDir) + "/" + prefix + name, static_cast<unsigned>(c)));
        ASSERT_TRUE(tracks.back()->opened()) << name;
    }

    // Check as the files grow; sample the resident memory on the way.
    std::vector<std::uint8_t> buf(3 << 20);
    std::vector<long> rss;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(60 + 2 * seconds / speed);
    auto checkAll = [&] {
        for (auto& t : tracks)
            ASSERT_TRUE(t->check(buf))
                << t->error() << "; the service said "
                << (svc->findLine("Lost!!!") >= 0 ? svc->lines()[svc->findLine("Lost!!!")]
                                                  : "nothing of a loss");
    };
    while (tracks[kChannels - 1]->frames() < target) {
        ASSERT_NO_FATAL_FAILURE(checkAll());
        rss.push_back(residentKiB(svc->pid()));
        ASSERT_LT(Clock::now(), deadline)
            << "only " << tracks[kChannels - 1]->frames() << " frames recorded in time";
        ASSERT_EQ(svc->findLine("Lost!!!"), -1) << svc->lines()[svc->findLine("Lost!!!")];
        ::usleep(200000);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    auto reply = status();
    EXPECT_EQ(reply[31], 2);
    EXPECT_EQ(reply[96], 0) << "no loss event";
    stop();
    ASSERT_NO_FATAL_FAILURE(checkAll());

    // The files after the stop: headers true to the sizes, every file the same
    // frames from the same first one.
    std::uint64_t checked = 0;
    for (const auto& t : tracks) {
        EXPECT_EQ(t->headerData(), 3 * t->frames());
        EXPECT_EQ(t->size(), 44 + t->headerData());
        EXPECT_EQ(t->frames(), tracks[0]->frames());
        EXPECT_EQ(t->first(), tracks[0]->first());
        EXPECT_EQ(t->frames() % kBlock, 0u);
        checked += t->frames();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(kTrackDir), fs::directory_iterator()), kChannels)
        << "no split within the run";
    // Flat: after the first tenth, the resident size grows by at most 2 MiB.
    ASSERT_GE(rss.size(), 10u);
    const long settled = rss[rss.size() / 10];
    const long peak =
        *std::max_element(rss.begin() + static_cast<long>(rss.size() / 10), rss.end());
    if (kResidentIsTheServices) {
        EXPECT_LE(peak - settled, 2048)
            << "resident " << settled << " KiB grew to " << peak << " KiB";
    }
    std::printf(
        "soak: %.0f s of audio (%llu frames per file, %llu samples checked) in %.1f s at "
        "speed %ld; resident %ld KiB at a tenth, %ld KiB at most after it, %ld at the end\n",
        static_cast<double>(tracks[0]->frames()) / kRate,
        static_cast<unsigned long long>(tracks[0]->frames()),
        static_cast<unsigned long long>(checked), elapsed, speed, settled, peak, rss.back());
}

}  // namespace
}  // namespace quorvel::e2e
