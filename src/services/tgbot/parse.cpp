#include "services/tgbot/command.h"

namespace services::tgbot {

Command ParseCommand(const Message& m) {
  Command c;
  if (m.entities.empty()) return c;
  const MessageEntity& e = m.entities.front();
  if (e.type != "bot_command" || e.offset != 0) return c;
  std::string_view text = m.text;
  // An entity that does not fit the text is not a command (a shorter one
  // would cut the name before its first byte).
  if (e.length < 1 || static_cast<uint64_t>(e.length) > text.size()) return c;
  size_t len = static_cast<size_t>(e.length);
  c.name = text.substr(1, len - 1);
  if (size_t at = c.name.find('@'); at != std::string_view::npos) {
    c.bot = c.name.substr(at + 1);
    c.name = c.name.substr(0, at);
  }
  if (len < text.size()) c.args = text.substr(len + 1);
  return c;
}

}  // namespace services::tgbot
