#include "services/utils/utils.h"

#include "conf/handles.h"
#include "conf/settings.h"
#include "log/log.h"
#include <atomic>
#include <memory>
#include <mutex>

#include "services/tgbot/botapi.h"
#include "services/tgbot/group.h"
#include "services/tgbot/sender.h"
#include "services/tgbot/tgbot.h"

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
    // A two-byte sequence ends in an ASCII byte: the lone ESC before a
    // multi-byte character goes, the character stays whole.
    if (static_cast<unsigned char>(s[i]) >= 0x80) continue;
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

tgbot::Sender::Options senderOptions() {
  return {.ratePerMinute = conf::botSettingsInstance.GroupRate, .moved = tgbot::GroupMoved};
}

// The delivery streams: they exist from the first text on and post once the
// client is published (texts before that wait in them). Another client
// published later gets fresh streams.
std::shared_ptr<tgbot::Sender> sender() {
  if (stopping) return nullptr;
  static std::once_flag listening;
  std::call_once(listening, [] {
    tgbot::OnPublished([](const std::shared_ptr<tgbot::BotAPI>& bot) {
      std::lock_guard lock(senderMu);
      if (current && bot) current->Attach(bot);
    });
  });
  std::shared_ptr<tgbot::BotAPI> bot = conf::Bot.load();
  std::lock_guard lock(senderMu);
  if (!current) current = std::make_shared<tgbot::Sender>(bot, senderOptions());
  if (bot) {
    std::shared_ptr<tgbot::BotAPI> attached = current->api();
    if (!attached) {
      current->Attach(bot);
    } else if (attached != bot) {
      current = std::make_shared<tgbot::Sender>(bot, senderOptions());
    }
  }
  return current;
}

}  // namespace

base::Error SendMsg(std::string_view text) {
  std::shared_ptr<tgbot::Sender> s = sender();
  if (!s) return base::Error("services/utils: the service is stopping");
  s->Relay(tgbot::GroupID(), StripANSI(text), conf::botSettingsInstance.GroupTopic);
  return {};
}

void Relay(std::string_view text) {
  if (std::shared_ptr<tgbot::Sender> s = sender()) {
    s->Relay(tgbot::GroupID(), StripANSI(text), conf::botSettingsInstance.GroupTopic);
  }
}

void Answer(int64_t chatID, std::string_view text, int64_t threadID) {
  if (std::shared_ptr<tgbot::Sender> s = sender()) s->Answer(chatID, text, threadID);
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
