#include "services/tgbot/command.h"

#include <fmt/format.h>

#include "log/log.h"
#include "models/user.h"

namespace services::tgbot {
namespace {

std::string bindAnswer(std::string_view prefix, std::string_view name) {
  std::string s(prefix);
  s += name;
  return s;
}

// The answer to /bind. An existing live binding is never changed.
std::string bind(int64_t userID, std::string_view name) {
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
  if (!u) return std::string(kNotBound);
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
  if (c.name == "talk") {
    if (f.talk) f.talk(fmt::format("{}: {}", userName, c.args));
    return;
  }
  if (c.name == "list") {
    answer = list(f);
  } else if (c.name == "bind") {
    answer = bind(userID, c.args);
  } else {
    answer = unbind(userID);
  }
  if (f.answer) f.answer(chatID, answer);
}

}  // namespace services::tgbot
