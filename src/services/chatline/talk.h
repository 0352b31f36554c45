// Group text turned into chat lines the game server accepts. The server
// disconnects a player whose chat line holds '§', DEL or a control character,
// and the chat manager refuses lines over 256 bytes, so a /talk text is
// cleaned, broken at its line breaks and split to fit before it is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace services::chatline {

// A chat line refused because it would wait too long to be sent: the game
// server counts lines as spam and the bot paces them.
inline constexpr base::Kind kTooFast{"chat line would wait too long"};

// The most bytes one chat line may have.
inline constexpr size_t kMaxLineBytes = 256;
// The most chat lines one /talk sends.
inline constexpr size_t kMaxLines = 5;
// The most bytes of a sender's name in front of a line, so that a long
// Telegram name always leaves room for the text.
inline constexpr size_t kMaxNameBytes = 64;

// One line of text with what the server refuses taken out: a tab becomes a
// blank; '§', DEL, every C0 and C1 control character (line breaks included)
// and bytes that are not UTF-8 are removed.
std::string Clean(std::string_view line);

// The sender's name as it stands in front of each line: cleaned, and cut at
// a character boundary to kMaxNameBytes.
std::string SenderName(std::string_view userName, std::string_view firstName, std::string_view lastName);

struct Lines {
  std::vector<std::string> lines;  // "name: text", each at most kMaxLineBytes
  bool truncated = false;          // the text needed more than kMaxLines lines
};

// The chat lines of one /talk: the text is broken at "\n", "\r\n" and "\r";
// each part is cleaned, blank parts are skipped, and a part too long for one
// line with the "name: " prefix is split at character boundaries, at the last
// blank that fits where there is one. At most kMaxLines lines are returned.
Lines Split(std::string_view name, std::string_view text);

}  // namespace services::chatline
