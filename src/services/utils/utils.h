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

// A line for the group (GROUP_ID, or the supergroup it became; in the
// GROUP_TOPIC forum topic when set), ANSI escape sequences removed, in order
// with the relayed game lines (the session loop posts "致命错误：..." with
// it). Fails once the service is stopping; otherwise the text is queued,
// also before the Bot API client exists (it goes out once the client is
// published), and delivery failures are logged by the stream.
base::Error SendMsg(std::string_view text);

// A relayed game line for the group, like SendMsg. Returns at once.
void Relay(std::string_view text);

// A command's answer to the chat and forum topic (0: none) the command came
// from. Returns at once.
void Answer(int64_t chatID, std::string_view text, int64_t threadID);

// From now on nothing more is queued (the service is stopping).
void StopAccepting();
// Waits until everything queued is delivered, or `limit` passes; returns
// how many relayed lines and answers were not delivered.
uint64_t Drain(std::chrono::milliseconds limit);

// The text without ANSI escape sequences (CSI such as "\x1b[31m", OSC up to
// BEL or ST, and two-byte ESC sequences). A character is never cut: an ESC
// before a multi-byte character goes alone.
std::string StripANSI(std::string_view text);

}  // namespace services::utils
