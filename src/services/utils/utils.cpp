#include "services/utils/utils.h"

#include "conf/handles.h"
#include "conf/settings.h"
#include "log/log.h"
#include "services/tgbot/botapi.h"

namespace services::utils {

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    i = esc + 1;
    if (i >= s.size()) break;
    char kind = s[i++];
    if (kind == '[') {
      // Parameter and intermediate bytes, then the final byte.
      while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3f) ++i;
      if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7e) ++i;
    } else if (kind == ']') {
      // Up to BEL or ESC backslash.
      while (i < s.size() && s[i] != '\a' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
      if (i < s.size()) i += s[i] == '\a' ? 1 : 2;
    }
  }
  return out;
}

base::Error SendMsg(std::string_view text) {
  std::shared_ptr<tgbot::BotAPI> bot = conf::Bot.load();
  if (!bot) return base::Error("services/utils: the Telegram client is not ready");
  return bot->SendMessage(conf::botSettingsInstance.GroupID, StripANSI(text));
}

void Relay(std::string_view text) {
  std::shared_ptr<tgbot::BotAPI> bot = conf::Bot.load();
  if (!bot) return;
  tgbot::BotAPI::SendDone done = [](const base::Error& err) {
    if (!err.ok()) logging::Error(err.text());
  };
  if (!bot->SendMessageAsync(conf::botSettingsInstance.GroupID, StripANSI(text), done)) {
    logging::Error("relay queue full: a game line was not posted");
  }
}

void Answer(int64_t chatID, std::string_view text) {
  std::shared_ptr<tgbot::BotAPI> bot = conf::Bot.load();
  if (!bot) return;
  (void)bot->SendMessage(chatID, text);
}

}  // namespace services::utils
