#include "protocol/media_list.h"

#include <vector>

#include <gtest/gtest.h>

namespace quorvel::protocol {
namespace {

// One reply's paging step: the entry index, or -1 (none) or -2 (restart).
Status page(int index, const char* name = "x") {
    Status s;
    s.list_counter = static_cast<std::uint8_t>(index);
    s.list_restart = index == -2;
    if (index >= 0) {
        s.has_entry = true;
        s.entry = {index, name, 0, kKindDirectory};
    }
    return s;
}

// In a sequence of steps: the next reply is not known to follow the one before.
constexpr int kGap = 1000;

TEST(MediaListPaging, TheEndIsTakenOnlyFromConsecutiveReplies) {
    struct Case {
        const char* what;
        std::vector<int> steps;
        int length;  // -1: not complete
    } cases[] = {
        {"from the restart", {-2, -1, 0, 1, 2, -1}, 3},
        {"joined mid-cycle", {1, 2, -1, 0}, 3},
        {"restart is no end", {-2, -1}, -1},
        {"empty list", {-2, -1, -1}, 0},
        {"no entry twice, but not in a row", {-1, kGap, -1}, -1},
        // Another client took the replies with entries 5 and 6: the reply
        // without an entry after the gap is no end.
        {"a gap before the end", {0, 1, 2, 3, 4, kGap, -1, 0}, -1},
        {"completed on the next pass", {0, 1, 2, 3, 4, kGap, -1, 0, 1, 2, 3, 4, 5, 6, -1}, 7},
        {"an entry missed, then seen", {-1, 0, kGap, 2, -1, 0, 1}, 3},
        {"the list grew", {-1, 0, -1, 0, 1}, -1},
        {"and shrank", {-1, 0, 1, 2, -1, 0, -1}, 1},
        {"a restart clears what was seen", {0, 1, -1, -2, -1, 0}, -1},
    };
    for (const auto& c : cases) {
        MediaList list;
        bool continuous = false;
        for (int step : c.steps) {
            if (step == kGap) {
                continuous = false;
                continue;
            }
            list.update(page(step), continuous);
            continuous = true;
        }
        EXPECT_EQ(list.complete(), c.length >= 0) << c.what;
        if (c.length >= 0) {
            EXPECT_EQ(list.length(), c.length) << c.what;
            EXPECT_EQ(static_cast<int>(list.entries().size()), c.length) << c.what;
        }
    }
}

// A full list: entries 254 and 255 come with the counters 0xFE and 0xFF,
// which without an entry mean a restart and no entry.
TEST(MediaListPaging, AFullListOf256Completes) {
    MediaList list;
    list.update(page(-1), false);
    for (int i = 0; i < kPlayListEntries; ++i) {
        list.update(page(i), true);
        EXPECT_FALSE(list.complete()) << i;
    }
    list.update(page(-1), true);
    ASSERT_TRUE(list.complete());
    EXPECT_EQ(list.length(), 256);
    EXPECT_EQ(list.entries().at(254).index, 254);
    EXPECT_EQ(list.passes(), 1);
}

}  // namespace
}  // namespace quorvel::protocol
