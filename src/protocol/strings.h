#pragma once

#include <cstddef>

namespace quorvel {

// 1 when str is at least as long as pre and begins with it (case-sensitive bytes).
int startsWith(const char* str, const char* pre);
// 1 when str is at least as long as pre and ends with it (case-sensitive bytes).
int endsWith(const char* str, const char* pre);

// Reads a number the way scanf's %d does: optional white space, an optional
// sign, then at least one decimal digit. On success returns the number of
// characters consumed and stores the value in out; a value beyond the range of
// int saturates at INT_MIN or INT_MAX. Returns 0 when no number follows.
std::size_t scanInt(const char* text, int& out);

}  // namespace quorvel
