#include "services/tgbot/command.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "log/log.h"
#include "models/user.h"
#include "services/chatline/name.h"
#include "services/chatline/talk.h"
#include "services/metrics/counters.h"
#include "services/tgbot/stream.h"
#include "text/utf8.h"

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
std::string bind(::utils::database::DB* store, int64_t userID, std::string_view name) {
  name = trimBlanks(name);
  if (!chatline::ValidPlayerName(name)) return std::string(kBindInvalidName);
  if (store == nullptr) {
    logging::Error("bind: no binding store");
    return std::string(kBindFailed);
  }
  auto existing = models::GetUserByTGID(*store, userID);
  if (existing) return bindAnswer(kBindAlready, existing->MCName);
  if (!existing.error().is(models::kRecordNotFound)) {
    logging::WithError(existing.error()).Error("bind: looking up the binding failed");
    return std::string(kBindFailed);
  }
  models::User u;
  u.TGID = userID;
  u.MCName = std::string(name);
  u.Status = models::StatusBound;
  if (auto err = models::CreateUserIfNotExist(*store, userID, u); !err.ok()) {
    if (err.is(models::kNameTaken)) return std::string(kBindNameTaken);
    logging::WithError(err).Error("bind: storing the binding failed");
    return std::string(kBindFailed);
  }
  // A /bind of the same user that won the race in between: report its name.
  if (u.MCName != name) return bindAnswer(kBindAlready, u.MCName);
  return bindAnswer(kBindOK, name);
}

std::string unbind(::utils::database::DB* store, int64_t userID) {
  if (store == nullptr) {
    logging::Error("unbind: no binding store");
    return std::string(kUnbindFailed);
  }
  auto u = models::GetUserByTGID(*store, userID);
  if (!u) {
    if (u.error().is(models::kRecordNotFound)) return std::string(kNotBound);
    logging::WithError(u.error()).Error("unbind: looking up the binding failed");
    return std::string(kUnbindFailed);
  }
  // A ban stays with the user: unbinding would free the name to bind again.
  if (u->Status == models::StatusBanned) return std::string(kUnbindBanned);
  if (auto err = u->Delete(*store, userID); !err.ok()) {
    // A ban set since the lookup holds all the same.
    if (err.is(models::kBanned)) return std::string(kUnbindBanned);
    if (err.is(models::kRecordNotFound)) return std::string(kNotBound);
    logging::WithError(err).Error("unbind: removing the binding failed");
    return std::string(kUnbindFailed);
  }
  return std::string(kUnbindOK);
}

std::string list(const Front& f) { return ListAnswer(f.players ? f.players() : std::vector<std::string>{}); }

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

std::string StaleTalksNotice(uint64_t count) { return fmt::format("机器人离线期间的 {} 条 /talk 未发送", count); }

std::string ListAnswer(const std::vector<std::string>& names) {
  // A name that no client would show whole is cut (a hostile tab list).
  constexpr std::size_t kMaxNameUnits = 64;
  std::string header(kListHeader.substr(0, kListHeader.size() - 1));
  const std::size_t limit = kMaxMessageUnits;
  const std::string total = fmt::format("……共 {} 人", names.size());
  const std::size_t totalUnits = text::UTF16Length(total);
  // Lines are packed into messages the way the stream splits an answer:
  // as many whole lines as fit, the break between two messages dropped.
  std::string out = header;
  out += '\n';
  std::size_t messages = 1, units = text::UTF16Length(header);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = CutToLimit(names[i], kMaxNameUnits);
    std::size_t n = text::UTF16Length(name);
    std::size_t msgs = messages, used = units + 1 + n;
    if (used > limit) msgs += 1, used = n;
    // The last message keeps room for the total unless this is the last name.
    bool last = i + 1 == names.size();
    std::size_t room = last ? used + 1 : used + 1 + totalUnits + 1;
    if (msgs > kMaxListMessages || (msgs == kMaxListMessages && room > limit)) {
      out += total;
      out += '\n';
      return out;
    }
    messages = msgs, units = used;
    out += name;
    out += '\n';
  }
  return out;
}

Handled HandleMessage(const Front& f, const Message& m, int64_t arrivedUnix) {
  const std::string& userName = m.from ? m.from->userName : std::string();
  logging::Infof("[{}] {}", userName, m.text);
  Command c = ParseCommand(m);
  if (c.name != "talk" && c.name != "list" && c.name != "bind" && c.name != "unbind") return Handled::Ignored;
  // "/cmd@name" is for the bot called name: in a group with two bridges
  // each takes only its own.
  if (!c.bot.empty() && !std::ranges::equal(c.bot, f.botName, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      })) {
    return Handled::Ignored;
  }
  int64_t chatID = m.chat.id;
  int64_t thread = m.isTopicMessage ? m.threadID : 0;
  logging::Infof("id is {}", chatID);
  int64_t group = f.currentGroup ? f.currentGroup() : f.groupID;
  if (chatID != group) {
    if (f.answer) f.answer(chatID, kOnlyInGroup, thread);
    return Handled::Ran;
  }
  // Without a sender there is nobody to speak or bind for.
  if (!m.from) return Handled::Ignored;
  // Telegram keeps updates for a day: a /talk or /list from before a
  // downtime would reach the game or the group out of context. Bindings
  // are never stale.
  if ((c.name == "talk" || c.name == "list") && arrivedUnix > 0 && m.date > 0 &&
      arrivedUnix - m.date > kStaleSeconds) {
    logging::WithField("date", std::to_string(m.date))
        .Infof("telegram: /{} from [{}] was sent {} s before it arrived; it is not run", c.name, userName,
               arrivedUnix - m.date);
    return c.name == "talk" ? Handled::StaleTalk : Handled::Stale;
  }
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
    answer = bind(f.store, userID, c.args);
  } else {
    ++counters.commandsUnbind;
    answer = unbind(f.store, userID);
  }
  if (f.answer && !answer.empty()) f.answer(chatID, answer, thread);
  return Handled::Ran;
}

}  // namespace services::tgbot
