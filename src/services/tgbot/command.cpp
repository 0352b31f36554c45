#include "services/tgbot/command.h"

#include "log/log.h"
#include "models/user.h"
#include "services/chatline/name.h"
#include "services/chatline/talk.h"
#include "services/metrics/counters.h"

namespace services::tgbot {
namespace {

std::string bindAnswer(std::string_view prefix, std::string_view name) {
  std::string s(prefix);
  s += name;
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The answer to /bind. An existing live binding is never changed; a name no
// player can have is never stored.
std::string bind(int64_t userID, std::string_view name) {
  name = trimBlanks(name);
  if (!chatline::ValidPlayerName(name)) return std::string(kBindInvalidName);
  auto existing = models::GetUserByTGID(userID);
  if (existing) return bindAnswer(kBindAlready, existing->MCName);
  if (!existing.error().is(models::kRecordNotFound)) {
    logging::WithError(existing.error()).Error("bind: looking up the binding failed");
    return std::string(kBindFailed);
  }
  models::User u;
  u.TGID = userID;
  u.MCName = std::string(name);
  u.Status = models::StatusBound;
  if (auto err = models::CreateUserIfNotExist(userID, u); !err.ok()) {
    logging::WithError(err).Error("bind: storing the binding failed");
    return std::string(kBindFailed);
  }
  // A /bind of the same user that won the race in between: report its name.
  if (u.MCName != name) return bindAnswer(kBindAlready, u.MCName);
  return bindAnswer(kBindOK, name);
}

std::string unbind(int64_t userID) {
  auto u = models::GetUserByTGID(userID);
  if (!u) {
    if (u.error().is(models::kRecordNotFound)) return std::string(kNotBound);
    logging::WithError(u.error()).Error("unbind: looking up the binding failed");
    return std::string(kUnbindFailed);
  }
  if (auto err = u->Delete(userID); !err.ok()) return std::string(kUnbindFailed);
  return std::string(kUnbindOK);
}

std::string list(const Front& f) {
  std::string out(kListHeader);
  if (f.players) {
    for (const std::string& name : f.players()) {
      out += name;
      out += '\n';
    }
  }
  return out;
}

// /talk: the text as chat lines of the bot, in order. The answer, if any.
// Lines the game chat cannot take within the lane's wait are not sent, and
// the group is told how many.
std::string talk(const Front& f, const User& from, std::string_view text) {
  chatline::Lines lines =
      chatline::Split(chatline::SenderName(from.userName, from.firstName, from.lastName), text);
  if (lines.lines.empty()) return std::string(kTalkUsage);
  for (size_t i = 0; i < lines.lines.size(); ++i) {
    base::Error err = f.talk ? f.talk(lines.lines[i]) : base::Error("no game chat sender");
    if (err.ok()) continue;
    // The sender has logged why; the group learns what is lost.
    if (err.is(chatline::kTooFast)) {
      return std::string(kTalkTooFastPrefix) + std::to_string(lines.lines.size() - i) + std::string(kTalkTooFastSuffix);
    }
    return std::string(kTalkNotSent);
  }
  if (lines.truncated) return std::string(kTalkTooLong);
  return {};
}

}  // namespace

void HandleMessage(const Front& f, const Message& m) {
  const std::string& userName = m.from ? m.from->userName : std::string();
  logging::Infof("[{}] {}", userName, m.text);
  Command c = ParseCommand(m);
  if (c.name != "talk" && c.name != "list" && c.name != "bind" && c.name != "unbind") return;
  int64_t chatID = m.chat.id;
  logging::Infof("id is {}", chatID);
  if (chatID != f.groupID) {
    if (f.answer) f.answer(chatID, kOnlyInGroup);
    return;
  }
  // Without a sender there is nobody to speak or bind for.
  if (!m.from) return;
  int64_t userID = m.from->id;
  std::string answer;
  auto& counters = metrics::counters;
  if (c.name == "talk") {
    ++counters.commandsTalk;
    answer = talk(f, *m.from, c.args);
  } else if (c.name == "list") {
    ++counters.commandsList;
    answer = list(f);
  } else if (c.name == "bind") {
    ++counters.commandsBind;
    answer = bind(userID, c.args);
  } else {
    ++counters.commandsUnbind;
    answer = unbind(userID);
  }
  if (f.answer && !answer.empty()) f.answer(chatID, answer);
}

}  // namespace services::tgbot
