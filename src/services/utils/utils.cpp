#include "services/utils/utils.h"

#include "conf/handles.h"
#include "conf/settings.h"
#include "log/log.h"
#include <atomic>
#include <memory>
#include <mutex>

#include "services/tgbot/botapi.h"
#include "services/tgbot/sender.h"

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

namespace {

std::mutex senderMu;
std::shared_ptr<tgbot::Sender> current;
std::atomic<bool> stopping{false};

// The delivery streams of the published client, made on first use (and
// made again if another client is published).
std::shared_ptr<tgbot::Sender> sender() {
  std::shared_ptr<tgbot::BotAPI> bot = conf::Bot.load();
  if (!bot || stopping) return nullptr;
  std::lock_guard lock(senderMu);
  if (!current || current->api() != bot) {
    current = std::make_shared<tgbot::Sender>(
        bot, tgbot::Sender::Options{.ratePerMinute = conf::botSettingsInstance.GroupRate});
  }
  return current;
}

}  // namespace

base::Error SendMsg(std::string_view text) {
  if (stopping) return base::Error("services/utils: the service is stopping");
  std::shared_ptr<tgbot::Sender> s = sender();
  if (!s) return base::Error("services/utils: the Telegram client is not ready");
  s->Relay(conf::botSettingsInstance.GroupID, StripANSI(text));
  return {};
}

void Relay(std::string_view text) {
  if (std::shared_ptr<tgbot::Sender> s = sender()) s->Relay(conf::botSettingsInstance.GroupID, StripANSI(text));
}

void Answer(int64_t chatID, std::string_view text) {
  if (std::shared_ptr<tgbot::Sender> s = sender()) s->Answer(chatID, text);
}

void StopAccepting() { stopping = true; }

uint64_t Drain(std::chrono::milliseconds limit) {
  std::shared_ptr<tgbot::Sender> s;
  {
    std::lock_guard lock(senderMu);
    s = current;
  }
  return s ? s->Drain(limit) : 0;
}

}  // namespace services::utils
