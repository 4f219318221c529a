// The play ring handed back: only once nothing in it can sound or be filled.
#include "common/play_ring.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "support/resident.h"

namespace quorvel {
namespace {

// One row: set puts a fresh engine into the state that what describes, and handed_back is the
// result expected from handBackPlayRing.
struct Condition {
    const char* what;
    std::function<void(EngineState&)> set;
    bool handed_back;
};

TEST(PlayRing, HandedBackOnlyWhenNothingInItCanSoundOrBeFilled) {
    const Condition conditions[] = {
        {"nothing plays", [](EngineState&) {}, true},
        {"the file player browses the stick", [](EngineState& s) { s.playmode = kPlayList; }, true},
        {"the multitrack player holds the output",
         [](EngineState& s) { s.playlock = kLockMultitrack; }, false},
        {"the file player holds the output", [](EngineState& s) { s.playlock = kLockFilePlayer; },
         false},
        {"a recording is asked to play", [](EngineState& s) { s.recmode = kRecPlaying; }, false},
        {"a file is asked to play", [](EngineState& s) { s.playmode = kPlayPlaying; }, false},
        {"a file is opened", [](EngineState& s) { s.playmode = kPlayOpenEntry; }, false},
        {"the next file follows", [](EngineState& s) { s.playmode = kPlayAdvance; }, false},
        {"a file is cued", [](EngineState& s) { s.playmode = kPlayCueing; }, false},
        {"the engine has a flagged block ahead", [](EngineState& s) { s.playbufferOK[77] = 1; },
         false},
    };
    for (const auto& c : conditions) {
        SCOPED_TRACE(c.what);
        // A new engine for each row keeps a lock or mode set by one row from deciding the next.
        EngineState s;
        ASSERT_TRUE(s.playbuffer.allocate(kRingBytes));
        // Writing every byte makes the pages resident, and the nonzero value lets the last byte
        // show the outcome: 1 if the ring was kept, 0 if its pages were given back.
        std::memset(s.playbuffer.get(), 1, kRingBytes);
        const std::size_t pages = test::residentPages(s.playbuffer);
        // Without resident pages to begin with, the count expected after a release would hold even
        // if nothing had been released.
        ASSERT_GT(pages, 0u);
        c.set(s);
        EXPECT_EQ(handBackPlayRing(s), c.handed_back);
        // A refusal must leave the ring whole, so the full page count is expected then, not merely
        // a nonzero one.
        EXPECT_EQ(test::residentPages(s.playbuffer), c.handed_back ? 0u : pages);
        EXPECT_EQ(s.playbuffer.get()[kRingBytes - 1], c.handed_back ? 0 : 1);
    }
}

}  // namespace
}  // namespace quorvel
