#include "services/utils/utils.h"

#include <atomic>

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

Poster::Poster(tgbot::Group& group, Options opts)
    : group_(group),
      opts_(opts),
      sender_(nullptr, {.ratePerMinute = opts.ratePerMinute,
                        .moved = [&group](int64_t from, int64_t to) { group.Moved(from, to); }}) {}

void Poster::Attach(std::shared_ptr<tgbot::BotAPI> api) { sender_.Attach(std::move(api)); }

base::Error Poster::SendMsg(std::string_view text) {
  if (stopping_) return base::Error("services/utils: the service is stopping");
  sender_.Relay(group_.ID(), StripANSI(text), opts_.topic);
  return {};
}

void Poster::Relay(std::string_view text) { (void)SendMsg(text); }

void Poster::Answer(int64_t chatID, std::string_view text, int64_t threadID) { sender_.Answer(chatID, text, threadID); }

void Poster::StopAccepting() { stopping_ = true; }

uint64_t Poster::Drain(std::chrono::milliseconds limit) { return sender_.Drain(limit); }

}  // namespace services::utils
