/*
 * Checks a page-granular memory buffer by counting its resident pages at each step: after
 * allocation, after single writes, after a partial and a full release, and after every page is
 * touched. The steps share one buffer, so each expected count builds on the writes before it. A
 * second test allocates twice and then asks for zero bytes.
 */
#include "common/page_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "support/resident.h"

namespace quorvel {
namespace {

using test::residentPages;

TEST(PageBuffer, TakesMemoryOnlyForWrittenPagesAndGivesItBack) {
    PageBuffer b;
    EXPECT_FALSE(b);
    ASSERT_TRUE(b.allocate(4u << 20));
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % page, 0u);
    EXPECT_EQ(residentPages(b), 0u);

    b.get()[0] = 7;
    b.get()[b.size() - 1] = 9;
    EXPECT_EQ(residentPages(b), 2u);

    // A range gives back the pages it touches, and only those.
    b.get()[page] = 5;
    b.get()[2 * page + 1] = 6;
    // The second argument is a length, not an end: the range runs from byte page to byte 2 * page
    // + 1, so it touches the second and third pages and the count falls from four to two.
    b.release(page, page + 2);
    EXPECT_EQ(residentPages(b), 2u);
    EXPECT_EQ(b.get()[page] + b.get()[2 * page + 1], 0);
    EXPECT_EQ(b.get()[0], 7);

    b.release();
    EXPECT_EQ(residentPages(b), 0u);
    // Pages never written, or handed back, read as zero.
    unsigned sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 997) sum += b.get()[i];
    EXPECT_EQ(sum + b.get()[0] + b.get()[b.size() - 1], 0u);

    b.touch();
    EXPECT_EQ(residentPages(b), b.size() / page);
}

TEST(PageBuffer, AllocatingAgainReplacesTheOldPages) {
    PageBuffer b;
    ASSERT_TRUE(b.allocate(8192));
    b.get()[100] = 1;
    ASSERT_TRUE(b.allocate(16384));
    EXPECT_EQ(b.size(), 16384u);
    // The 1 written at this offset must not survive the second allocation.
    EXPECT_EQ(b.get()[100], 0);
    // A zero-byte request fails and also leaves the buffer empty, so the 16384 bytes held before
    // are gone.
    EXPECT_FALSE(b.allocate(0));
    EXPECT_FALSE(b);
}

}  // namespace
}  // namespace quorvel
