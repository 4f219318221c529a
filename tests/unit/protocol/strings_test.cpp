/*
 * Table-driven checks of the prefix, suffix and integer-scanning helpers, each row giving an input
 * and the exact results expected for it.
 */
#include <climits>

#include <gtest/gtest.h>

#include "protocol/strings.h"

namespace quorvel {
namespace {

TEST(Strings, StartsWithAndEndsWithAreCaseSensitiveByteTests) {
    // Both helpers run on each row with the same arguments, so a row states two results: ".wav"
    // both starts and ends with ".wav", while "wav" is shorter than the pattern and does neither.
    struct Case {
        const char* str;
        const char* pre;
        int starts;
        int ends;
    } cases[] = {
        {"play_stop\n", "play_stop", 1, 0},
        {"play_sto", "play_stop", 0, 0},
        {"PLAY_STOP", "play_stop", 0, 0},
        {" play_stop", "play_stop", 0, 1},
        {"song.wav", ".wav", 0, 1},
        {"song.WAV", ".wav", 0, 0},
        {".wav", ".wav", 1, 1},
        {"", "", 1, 1},
        {"wav", ".wav", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startsWith(c.str, c.pre), c.starts) << c.str << " / " << c.pre;
        EXPECT_EQ(endsWith(c.str, c.pre), c.ends) << c.str << " / " << c.pre;
    }
}

TEST(Strings, ScanIntReadsLikeScanfAndSaturates) {
    // used counts the characters consumed, leading blanks and sign included: " +7x" gives 3.
    // Digits past the int range are still consumed, so the 23 nines after a minus sign give 24 and
    // INT_MIN.
    struct Case {
        const char* text;
        std::size_t used;
        int value;
    } cases[] = {
        {"7", 1, 7},
        {" +7x", 3, 7},
        {"\t-3", 3, -3},
        {"12abc", 2, 12},
        {"-", 0, 0},
        {"x1", 0, 0},
        {"", 0, 0},
        {"2147483647", 10, INT_MAX},
        {"2147483648", 10, INT_MAX},
        {"-2147483648", 11, INT_MIN},
        {"-99999999999999999999999", 24, INT_MIN},
        {"99999999999999999999999", 23, INT_MAX},
    };
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(scanInt(c.text, v), c.used) << c.text;
        // With 0 consumed there is no number, and what v then holds is left unchecked.
        if (c.used != 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace quorvel
