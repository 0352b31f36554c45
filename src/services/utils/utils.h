// The group sender: posts a text to the configured group.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace services::utils {

// Sends `text`, with ANSI escape sequences removed, to GROUP_ID through the
// published Bot API client and returns the call's error. Before the client
// exists it fails without contacting anybody.
base::Error SendMsg(std::string_view text);

// The text without ANSI escape sequences (CSI such as "\x1b[31m", OSC up to
// BEL or ST, and two-byte ESC sequences).
std::string StripANSI(std::string_view text);

}  // namespace services::utils
