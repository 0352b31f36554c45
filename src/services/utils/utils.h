// The posting interface: everything the service says in Telegram goes
// through here. Nothing here waits for Telegram: texts are handed to the
// delivery streams (one ordered stream per chat, paced, retried, merged and
// bounded; see services/tgbot/sender.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace services::utils {

// A line for GROUP_ID, ANSI escape sequences removed, in order with the
// relayed game lines (the session loop posts "致命错误：..." with it). Fails
// without contacting anybody before the Bot API client exists and once the
// service is stopping; otherwise the text is queued and delivery failures
// are logged by the stream.
base::Error SendMsg(std::string_view text);

// A relayed game line for the configured group, ANSI escape sequences
// removed. Returns at once.
void Relay(std::string_view text);

// A command's answer to the chat the command came from. Returns at once.
void Answer(int64_t chatID, std::string_view text);

// From now on nothing more is queued (the service is stopping).
void StopAccepting();
// Waits until everything queued is delivered, or `limit` passes; returns
// how many relayed lines and answers were not delivered.
uint64_t Drain(std::chrono::milliseconds limit);

// The text without ANSI escape sequences (CSI such as "\x1b[31m", OSC up to
// BEL or ST, and two-byte ESC sequences).
std::string StripANSI(std::string_view text);

}  // namespace services::utils
