#pragma once

#include <optional>
#include <string>

#include "protocol/protocol.h"

namespace quorvel::protocol {

// Why the service ignored a command, when the status before and the status
// that shows its effect say it had none and the command's rule (a recording
// running, the outputs held by a player) or a number out of range explains
// it. Nothing when the command took effect, or when its effect does not show
// in the status. quorvel-ctl send and the page both say it this way.
std::optional<std::string> ignoredBecause(const std::string& text, const Status& before,
                                          const Status& after);

}  // namespace quorvel::protocol
