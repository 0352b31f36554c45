// craftgram-tool check [--no-login]: everything that would keep the service
// from working, found in one run before it is started. Every check runs even
// after another failed; each prints one line: ok, warn or FAIL, what it found
// and, for warn and FAIL, the fix. Exit status 0 when nothing failed, else 1.
// Neither the token nor a proxy password is ever printed.
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "services/tgbot/botapi.h"
#include "services/tgbot/proxy.h"
#include "text/percent.h"
#include "tool/check.h"
#include "tool/commands.h"

namespace tool {
namespace check {
namespace {

const char* marker(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::Warn: return "warn";
    case Status::Fail: return "FAIL";
    case Status::Skip: return "skip";
  }
  return "?";
}

void replaceAll(std::string& s, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// Hides the secrets wherever a peer or a library may have echoed them.
class Masker {
 public:
  void secret(const std::string& s, std::string_view placeholder) {
    if (s.empty()) return;
    secrets_.push_back({s, std::string(placeholder)});
    if (std::string e = services::tgbot::QueryEscape(s); e != s) secrets_.push_back({e, std::string(placeholder)});
  }
  std::string operator()(std::string text) const {
    for (const auto& [s, with] : secrets_) replaceAll(text, s, with);
    // Anything shaped like a bot token (a .env line that did not parse).
    static const std::regex kTokenShape("[0-9]{5,}:[A-Za-z0-9_-]{20,}");
    return std::regex_replace(text, kTokenShape, std::string(services::tgbot::kTokenPlaceholder));
  }

 private:
  std::vector<std::pair<std::string, std::string>> secrets_;
};

void print(const Report& r, const Masker& mask) {
  for (const Line& l : r.lines) {
    std::string line = fmt::format("{:<4} {}: {}", marker(l.status), l.name, l.found);
    if (!l.fix.empty() && l.status != Status::Ok) line += " Fix: " + l.fix;
    std::puts(mask(std::move(line)).c_str());
  }
  std::fflush(stdout);
}

std::string summary(const Report& all, bool noLogin) {
  std::vector<std::string> failed;
  for (const Line& l : all.lines) {
    if (l.status == Status::Fail) failed.push_back(l.name);
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    return fmt::format("not ready: {} check{} failed ({}); the service would not work as set up: mend {} and run "
                       "the check again",
                       failed.size(), failed.size() == 1 ? "" : "s", names, failed.size() == 1 ? "it" : "them");
  }
  const Facts& f = all.facts;
  std::string out = "ready: relays to ";
  out += f.groupTitle ? fmt::format("\"{}\" ({})", *f.groupTitle, f.groupType.value_or("chat")) : "the group";
  if (f.permissionLevel) {
    out += *f.permissionLevel >= kKickLevel ? ", gate can kick" : ", gate cannot kick (the bot is no operator)";
  } else if (noLogin) {
    out += ", gate not checked (--no-login)";
  } else {
    out += ", gate not checked";
  }
  if (f.bindings) out += fmt::format(", {} binding{}", *f.bindings, *f.bindings == 1 ? "" : "s");
  return out;
}

}  // namespace

std::string OneLine(std::string_view text, size_t max) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (out.size() >= max && (c & 0xC0) != 0x80) {
      out += "...";
      break;
    }
    out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  return out;
}

}  // namespace check

int checkCommand(int argc, char** argv) {
  bool noLogin = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-login") == 0) {
      noLogin = true;
    } else {
      std::fprintf(stderr, "usage: craftgram-tool check [--no-login]\n");
      return 2;
    }
  }
  using namespace check;
  Masker mask;
  // Secrets from the environment, before anything else can echo them.
  if (const char* t = std::getenv("BOT_TOKEN")) mask.secret(t, services::tgbot::kTokenPlaceholder);
  if (const char* p = std::getenv("MC_PASSWORD")) mask.secret(p, "***");

  Report first;
  conf::botSettings settings;
  const Usable usable = Settings(settings, first);
  mask.secret(settings.BotToken, services::tgbot::kTokenPlaceholder);
  mask.secret(settings.MCPassword, "***");
  // Whatever the proxy URL's shape: the password the parser found, and
  // whatever stands between its scheme and its "@", as written and unescaped.
  for (const char* raw : {static_cast<const char*>(std::getenv("HTTP_PROXY")), settings.HTTPProxy.c_str()}) {
    if (raw == nullptr) continue;
    if (auto proxy = services::tgbot::ParseProxyURL(raw); proxy && proxy->hasPassword) {
      mask.secret(proxy->password, "xxxxx");
    }
    const std::string secret = services::tgbot::RawURLSecret(raw);
    mask.secret(secret, "xxxxx");
    if (auto plain = text::PercentDecode(secret); plain) mask.secret(*plain, "xxxxx");
  }
  if (usable.database) {
    Database(settings, first);
  } else {
    first.skip("database", "not checked: DB_PATH is not usable");
  }
  const AccountFacts account = Account(settings, first);
  for (const std::string& secret : account.secrets) mask.secret(secret, "xxxxx");
  print(first, mask);

  // The Bot API and the game server are independent: ask both at once.
  Report telegram, game;
  std::thread tg([&] {
    if (usable.telegram) {
      Telegram(settings, usable.group, telegram);
    } else {
      telegram.skip("telegram", "not checked: HTTP_PROXY and BOT_TOKEN must both be usable");
    }
  });
  if (usable.game) {
    Game(settings, noLogin, first.facts.serviceLock, account, game);
  } else {
    game.skip("server", "not checked: MC_SERVER and MC_BOT_NAME must both be usable");
  }
  tg.join();
  print(telegram, mask);
  print(game, mask);

  Report all = first;
  for (const Report* r : {&telegram, &game}) {
    all.lines.insert(all.lines.end(), r->lines.begin(), r->lines.end());
  }
  all.facts.groupTitle = telegram.facts.groupTitle;
  all.facts.groupType = telegram.facts.groupType;
  all.facts.permissionLevel = game.facts.permissionLevel;
  std::puts(mask(summary(all, noLogin)).c_str());
  std::fflush(stdout);
  for (const Line& l : all.lines) {
    if (l.status == Status::Fail) return 1;
  }
  return 0;
}

}  // namespace tool
