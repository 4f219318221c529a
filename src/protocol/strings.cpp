/*
 * Matches the start or end of zero-terminated strings and reads decimal numbers from them, without
 * allocating. No function here checks for a null pointer.
 */
#include "protocol/strings.h"

#include <climits>
#include <cstring>

namespace quorvel {

int startsWith(const char* str, const char* pre) {
    const std::size_t lenpre = std::strlen(pre);
    const std::size_t lenstr = std::strlen(str);
    // The length test comes first so that memcmp stays inside str; an empty pre matches any
    // string.
    return lenstr >= lenpre && std::memcmp(pre, str, lenpre) == 0 ? 1 : 0;
}

int endsWith(const char* str, const char* pre) {
    const std::size_t lenpre = std::strlen(pre);
    const std::size_t lenstr = std::strlen(str);
    return lenstr >= lenpre && std::memcmp(pre, str + lenstr - lenpre, lenpre) == 0 ? 1 : 0;
}

namespace {
bool isScanfSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::size_t scanInt(const char* text, int& out) {
    std::size_t i = 0;
    while (isScanfSpace(text[i])) ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    // A failed scan leaves out untouched, even when white space or a sign was passed.
    if (text[i] < '0' || text[i] > '9') return 0;
    // Accumulate as a negative number so that INT_MIN is reachable.
    long long acc = 0;
    bool saturated = false;
    for (; text[i] >= '0' && text[i] <= '9'; ++i) {
        // Later digits are still consumed, so the count returned covers the whole number while acc
        // can no longer overflow.
        if (saturated) continue;
        acc = acc * 10 - (text[i] - '0');
        if (acc < static_cast<long long>(INT_MIN)) saturated = true;
    }
    if (saturated) {
        out = negative ? INT_MIN : INT_MAX;
    } else if (negative) {
        out = static_cast<int>(acc);
    } else {
        // 2147483648 without a minus leaves the loop unsaturated, as acc then equals INT_MIN, so
        // the upper limit needs its own test.
        out = -acc > INT_MAX ? INT_MAX : static_cast<int>(-acc);
    }
    return i;
}

}  // namespace quorvel
