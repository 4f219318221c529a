// A recording disk that stalls for long: for 10 s the take still loses
// nothing (all 32 inputs at 48 kHz); for 20 s, longer than memory can cover,
// the take keeps its length and its place in time, with silence in every file
// exactly where the frames were lost, and the loss is told: by the status
// while it lasts, in full to local clients, and as one line of the log.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "stall_fixture.h"

namespace quorvel::e2e {
namespace {

class TenSecondStall : public StallWithinMemory {};

TEST_P(TenSecondStall, LosesNothing) {
    expectNothingLost(4000);
}

INSTANTIATE_TEST_SUITE_P(Stalls, TenSecondStall,
                         ::testing::Values(StallCase{"first_write", 10000,
                                                     StallMoment::kFirstWrite},
                                           StallCase{"random", 10000, StallMoment::kRandom}),
                         test::vif::CaseLabel{});

class LongStall : public StallDuringATake {};

TEST_F(LongStall, TwentySecondsLeaveSilenceWhereTheFramesWereLost) {
    Take take;
    ASSERT_NO_FATAL_FAILURE(
        recordThroughAStall(StallCase{"20s", 20000, StallMoment::kFirstWrite}, 4000, take));
    // Told while it lasted.
    EXPECT_GT(*std::max_element(take.lost_while_held.begin(), take.lost_while_held.end()), 0)
        << "the status showed no loss during the stall";
    expectWholeTake(take, true);
    ASSERT_EQ(take.files.size(), kStallInputs);

    // The same silences in every file, in whole blocks, within the stall (in
    // the take's time, less the moment between the press's asking and its
    // answer, and the blocks the writer needs to take again once the disk is
    // back).
    const std::vector<Span>& silences = take.files[0].clock.silences;
    ASSERT_FALSE(silences.empty()) << "no frame lost in a 20 s stall?";
    const double rate = kStallRate;
    const double stall_from = take.stall.begin - take.press.answered;
    const double stall_to = take.stall.end - take.press.asked;
    for (const Span& s : silences) {
        SCOPED_TRACE("silence of " + std::to_string(s.frames) + " frames at " +
                     std::to_string(s.at));
        EXPECT_EQ(s.at % kBlock, 0u);
        EXPECT_EQ(s.frames % kBlock, 0u);
        EXPECT_GE(s.at / rate, stall_from);
        EXPECT_LE((s.at + s.frames) / rate, stall_to + 1.0);
    }
    for (const TakeFile& f : take.files) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(f.clock.silences.size(), silences.size());
        for (std::size_t i = 0; i < silences.size(); ++i) {
            EXPECT_EQ(f.clock.silences[i].at, silences[i].at);
            EXPECT_EQ(f.clock.silences[i].frames, silences[i].frames);
        }
    }

    // The log has one line per loss episode, which together name the silence;
    // the local clients have it in full, the app as a count of events.
    const double lost_ms = 1000.0 * static_cast<double>(take.files[0].clock.silentFrames()) / rate;
    const auto lines = lossLines(*svc);
    for (const Span& s : silences)
        std::printf("silence from %.3f s to %.3f s of the take\n", static_cast<double>(s.at) / rate,
                    static_cast<double>(s.at + s.frames) / rate);
    for (const LossLine& l : lines)
        std::printf("Rec loss: %ld ms of silence at %ld ms of the take\n", l.ms, l.at_ms);
    ASSERT_FALSE(lines.empty()) << "no \"Rec loss:\" line";
    double told_ms = 0;
    for (const LossLine& l : lines) told_ms += static_cast<double>(l.ms);
    const double block_ms = 1000.0 * kBlock / rate;
    EXPECT_NEAR(told_ms, lost_ms, static_cast<double>(lines.size()) * (block_ms + 1));
    EXPECT_NEAR(static_cast<double>(lines.front().at_ms), 1000.0 * silences.front().at / rate,
                block_ms + 1);
    EXPECT_NEAR(static_cast<double>(LocalClient().lostMs()), lost_ms, block_ms + 1);
    EXPECT_GT(samplesLost(latestStatus()), 0);
}

}  // namespace
}  // namespace quorvel::e2e
