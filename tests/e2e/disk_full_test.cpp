// The recording disk fills up during a take and room comes back later: the
// status tells the operator at once (loss counted, free space 0) while the
// take goes on; every file stops at the same frame and, once there is room
// again, goes on, with silence for the frames that found none, so every file
// of the take keeps its length and its place in time.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kit.h"

namespace quorvel::e2e {
namespace {

constexpr unsigned kRate = 44100;
const std::vector<unsigned> kInputs = {0, 5, 17, 31};

class DiskFull : public ServiceOnFaultyDisk {};

TEST_F(DiskFull, TheTakeGoesOnThroughItWithSilenceWhereThereWasNoRoom) {
    small_disk = std::make_unique<SmallDisk>(24u << 20);
    ASSERT_TRUE(small_disk->mounted());
    ASSERT_NO_FATAL_FAILURE(startService(1));
    for (unsigned c : kInputs) command("rec_toggle_" + std::to_string(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Moment press;
    const std::string prefix = record(&press);
    ASSERT_FALSE(prefix.empty());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t from = svc->lines().size();

    // Full: told within moments, while the take goes on.
    Moment full = momentNow();
    EXPECT_GT(small_disk->fill(), 1u << 20);
    answered(full);
    std::vector<std::uint8_t> reply;
    EXPECT_TRUE(waitUntil(
        [&] {
            reply = status();
            return samplesLost(reply) > 0 && freeSpaceMiB(reply) == 0;
        },
        4000))
        << "lost " << samplesLost(reply) << ", free " << freeSpaceMiB(reply) << " MiB";
    const std::uint32_t at_full = rectime(latestStatus());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    reply = latestStatus();
    EXPECT_EQ(reply[31], 2) << "recording";
    EXPECT_GT(rectime(reply), at_full + kRate);
    EXPECT_GT(samplesLost(reply), 0);

    // Room again: the files go on.
    Moment room = momentNow();
    small_disk->makeRoom();
    answered(room);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Moment stopped;
    stop(&stopped);
    const std::uint32_t lost_ms = LocalClient().lostMs();

    const auto files = readTake(prefix);
    ASSERT_EQ(files.size(), kInputs.size());
    const InterfaceClock clock = interfaceClock();
    for (const TakeFile& f : files) {
        expectTrueToTheClock(f, clock, press, &stopped, Silence::kWhereLost);
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.data, files[0].data) << "every file of the take as long";
        // The same silence in every file: they all stopped at the same frame
        // and went on at the same frame.
        ASSERT_FALSE(f.clock.silences.empty()) << "nothing lost while the disk was full?";
        EXPECT_EQ(f.clock.silences.size(), files[0].clock.silences.size());
        for (std::size_t i = 0; i < f.clock.silences.size() && i < files[0].clock.silences.size();
             ++i) {
            EXPECT_EQ(f.clock.silences[i].at, files[0].clock.silences[i].at);
            EXPECT_EQ(f.clock.silences[i].frames, files[0].clock.silences[i].frames);
        }
    }
    if (HasFailure()) return;

    // The silence lies where the disk was full, in the take's time: from the
    // audio of the first write that found no room (written at most a part of
    // 32 blocks after its capture) to the recorder's first write after room
    // came back (within seconds); and the files hold the seconds after it.
    const auto& silences = files[0].clock.silences;
    const double first = static_cast<double>(silences.front().at) / kRate;
    const double last = static_cast<double>(silences.back().at + silences.back().frames) / kRate;
    const double part = 32.0 * kBlock / kRate;
    EXPECT_GE(first, full.asked - press.answered - part - 0.1);
    EXPECT_LE(last, room.answered - press.asked + 2.5);
    EXPECT_GE(static_cast<double>(files[0].frames) / kRate - last, 1.5)
        << "the files did not go on once there was room";

    // Told in full: the log's lines and the local clients' figure name the silence.
    const double silent_ms = 1000.0 * static_cast<double>(files[0].clock.silentFrames()) / kRate;
    const double block_ms = 1000.0 * kBlock / kRate;
    const auto lines = lossLines(*svc, from);
    ASSERT_FALSE(lines.empty()) << "no \"Rec loss:\" line";
    double told_ms = 0;
    for (const LossLine& l : lines) told_ms += static_cast<double>(l.ms);
    EXPECT_NEAR(told_ms, silent_ms, static_cast<double>(lines.size()) * (block_ms + 1));
    EXPECT_NEAR(static_cast<double>(lines.front().at_ms), 1000.0 * first, block_ms + 1);
    EXPECT_NEAR(static_cast<double>(lost_ms), silent_ms, block_ms + 1);
}

}  // namespace
}  // namespace quorvel::e2e
