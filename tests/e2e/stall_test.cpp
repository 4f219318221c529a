// A recording disk that stalls for a few seconds, the way a USB disk does when
// it spins up or a journal commits: the take loses nothing. Every file of all
// 32 inputs at 48 kHz holds each frame of the interface once, in order, from
// the press to the stop, as long as the take was, and nothing is reported lost.
// The longer stalls are in stall_long_test.cpp.
#include <gtest/gtest.h>

#include "stall_fixture.h"

namespace quorvel::e2e {
namespace {

class ShortStall : public StallDuringATake, public ::testing::WithParamInterface<StallCase> {};

TEST_P(ShortStall, LosesNothing) {
    Take take;
    ASSERT_NO_FATAL_FAILURE(recordThroughAStall(GetParam(), 3000, take));
    EXPECT_GE(take.stall.end - take.stall.begin, GetParam().ms / 1000.0);
    EXPECT_GE(take.stall.held, 1);
    EXPECT_EQ(samplesLost(latestStatus()), 0);
    EXPECT_EQ(LocalClient().lostMs(), 0u);
    EXPECT_TRUE(lossLines(*svc).empty());
    EXPECT_EQ(countLines("Sample buffer Lost!!!"), 0);
    expectWholeTake(take, false);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, ShortStall,
    ::testing::Values(StallCase{"2s_first_write", 2000, StallMoment::kFirstWrite},
                      StallCase{"2s_random", 2000, StallMoment::kRandom},
                      StallCase{"5s_first_write", 5000, StallMoment::kFirstWrite},
                      StallCase{"5s_random", 5000, StallMoment::kRandom}),
    test::vif::CaseLabel{});

}  // namespace
}  // namespace quorvel::e2e
