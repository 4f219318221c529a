#pragma once

#include <optional>
#include <string>

#include "common/protocol.h"

namespace quorvel::ctl {

// Why the service ignored a command, when the status before and the status
// that shows its effect say it had none and one of the service's rules (a
// recording running, the outputs held by a player, a number out of range)
// explains it. Nothing when the command took effect, or when its effect does
// not show in the status.
std::optional<std::string> ignoredBecause(const std::string& text, const protocol::Status& before,
                                          const protocol::Status& after);

}  // namespace quorvel::ctl
