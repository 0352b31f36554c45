// The posting interface: everything the service says in Telegram goes
// through here. Relayed game lines and command answers are queued and never
// block the caller; SendMsg is the group sender that waits for its answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace services::utils {

// Sends `text`, with ANSI escape sequences removed, to GROUP_ID through the
// published Bot API client and returns the call's error. Before the client
// exists it fails without contacting anybody.
base::Error SendMsg(std::string_view text);

// A relayed game line for the configured group, ANSI escape sequences
// removed. Returns at once.
void Relay(std::string_view text);

// A command's answer to the chat the command came from. Returns at once.
void Answer(int64_t chatID, std::string_view text);

// The text without ANSI escape sequences (CSI such as "\x1b[31m", OSC up to
// BEL or ST, and two-byte ESC sequences).
std::string StripANSI(std::string_view text);

}  // namespace services::utils
