/*
 * Feeds raw byte strings to jsonString and compares the whole quoted result, so both the escaping
 * and the UTF-8 repair are pinned byte for byte.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>

namespace quorvel::protocol {
namespace {

// A byte that fits no valid sequence gets its own U+FFFD (EF BF BD): C0 AF gives two, ED A0 80
// three.
TEST(Json, StringsAreAlwaysValid) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\u0009here\\u000a\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
        {"cut\xC3", "\"cut\xEF\xBF\xBD\""},
        {"over\xC0\xAF", "\"over\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"sur\xED\xA0\x80", "\"sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::protocol
