#include <algorithm>

#include "services/mc/echo.h"
#include "services/mc/mc.h"

namespace services::mc {
namespace {

// Trimmed, with every run of blanks made one blank.
std::string collapseBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The parser's and the arguments' errors ("argument.player.entities",
// "argument.entity.notfound.player", ...), a command the bot may not use or
// that does not exist, and the line that shows where the server stopped
// reading.
bool isRefusalKey(std::string_view key) {
  return key.starts_with("argument.") || key.starts_with("command.unknown.") || key == "command.context.here";
}

// CommandSourceStack.sendFailure sends its component inside an empty red
// one, and Commands.performCommand's context line holds "<--[HERE]" inside
// the grey text it builds: the key sits two levels down at most. Deeper
// parts are a line's own content, never the server's refusal.
constexpr int kRefusalDepth = 2;

bool holdsRefusal(const chat::Message& m, int depth) {
  if (isRefusalKey(m.Translate)) return true;
  if (depth == kRefusalDepth) return false;
  return std::any_of(m.Extra.begin(), m.Extra.end(),
                     [depth](const chat::Message& e) { return holdsRefusal(e, depth + 1); });
}

}  // namespace

bool isCommandRefusal(const chat::Message& m) { return holdsRefusal(m, 0); }

bool isOwnCommandFeedback(const chat::Message& m) {
  static constexpr std::string_view keys[] = {
      "commands.message.display.outgoing",  // "You whisper to %s: %s"
      "commands.kick.success",              // "Kicked %s: %s"
  };
  if (std::find(std::begin(keys), std::end(keys), m.Translate) != std::end(keys)) return true;
  return isCommandRefusal(m);
}

void SentLines::expire(Clock::time_point now) {
  while (!lines_.empty() && now - lines_.front().first > kKeep) lines_.pop_front();
}

void SentLines::Add(std::string_view line, Clock::time_point now) {
  std::string kept = collapseBlanks(line);
  if (kept.empty()) return;
  std::lock_guard lock(mu_);
  expire(now);
  lines_.emplace_back(now, std::move(kept));
}

bool SentLines::TakeEcho(std::string_view clear, Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire(now);
  // Most relayed lines come while the bot has said nothing lately.
  if (lines_.empty()) return false;
  std::string text = collapseBlanks(clear);
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (text.ends_with(it->second)) {
      lines_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace services::mc
