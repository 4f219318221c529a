#pragma once

#include "common/context.h"

namespace quorvel {

// Matches one control text (zero-terminated) against the command table
// (protocol::findCommand, as the client does) and, when its rule allows,
// applies the command it is. Shutdown and reboot run through the shell and are
// waited for.
void dispatchCommand(const Context& ctx, const char* text);

// Matches text against a pattern command: the literal, then a number read as
// scanf's %d reads it, then for each further separator and number the same.
// Each number is handed to store() as soon as it is read. Returns how many
// numbers were read; 0 means no match.
template <typename Store>
int matchPattern(const char* text, const char* const* literals, int count, Store store);

}  // namespace quorvel

#include "control/commands_impl.h"
