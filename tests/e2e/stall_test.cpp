// A recording disk that stalls for a few seconds, the way a USB disk does when
// it spins up or a journal commits: the take loses nothing. Every file of all
// 32 inputs at 48 kHz holds each frame of the interface once, in order, from
// the press to the stop, as long as the take was, and nothing is reported lost.
// The longer stalls are in stall_long_test.cpp.
#include <gtest/gtest.h>

#include "stall_fixture.h"

namespace quorvel::e2e {
namespace {

class ShortStall : public StallWithinMemory {};

TEST_P(ShortStall, LosesNothing) {
    expectNothingLost(3000);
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
