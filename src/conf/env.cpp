#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "conf/settings.h"
#include "log/log.h"
#include "text/integer.h"
#include "text/quote.h"

namespace conf {
// The error texts name the setting's package and quote the whole text, sign
// included: conf: parsing "0x": invalid syntax.
base::Result<int64_t> ParseInt(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  auto v = text::ParsePrefixedUnsigned(s, limit);
  if (!v) return base::Error::wrap("conf: parsing " + text::Quote(orig) + ": ", v.error());
  if (neg) return static_cast<int64_t>(0 - *v);
  return static_cast<int64_t>(*v);
}

void ReadEnv(botSettings& out) {
  auto text = [](const char* name, std::string& field) {
    if (const char* v = std::getenv(name)) field = v;
  };
  text("HTTP_PROXY", out.HTTPProxy);
  text("BOT_TOKEN", out.BotToken);
  text("MC_SERVER", out.MCServer);
  text("MC_BOT_NAME", out.MCBotName);
  if (const char* v = std::getenv("GROUP_ID")) {
    auto id = ParseInt(v);
    if (id) {
      out.GroupID = *id;
    } else {
      logging::WithError(id.error()).Error("GROUP_ID is not a valid integer");
    }
  }
  text("DB_PATH", out.DBPath);
  if (const char* v = std::getenv("GROUP_RATE")) {
    auto rate = ParseInt(v);
    if (rate && *rate >= 0 && *rate <= std::numeric_limits<int>::max()) {
      out.GroupRate = static_cast<int>(*rate);
    } else {
      base::Error err = rate ? base::errorf("conf: GROUP_RATE {} is negative or too large", *rate) : rate.error();
      logging::WithError(err).Error(fmt::format("GROUP_RATE is not a non-negative integer; using {}", out.GroupRate));
    }
  }
  text("METRICS_ADDR", out.MetricsAddr);
  if (const char* v = std::getenv("MC_ACCOUNT_FILE"); v && *v) out.AccountFile = v;
  text("MSA_URL", out.MSAURL);
  text("XBL_URL", out.XBLURL);
  text("XSTS_URL", out.XSTSURL);
  text("MC_SERVICES_URL", out.MCServicesURL);
  text("MC_SESSION_URL", out.MCSessionURL);
  text("MSA_CLIENT_ID", out.MSAClientID);
  text("MC_AUTH_PROXY", out.MCAuthProxy);
  if (const char* v = std::getenv("GROUP_TOPIC"); v && *v) {
    auto topic = ParseInt(v);
    if (topic && *topic > 0) {
      out.GroupTopic = *topic;
    } else {
      base::Error err = topic ? base::errorf("conf: GROUP_TOPIC {} is not a topic id", *topic) : topic.error();
      logging::WithError(err).Error("GROUP_TOPIC is not a positive integer; posting without a topic");
    }
  }
  if (const char* v = std::getenv("MC_PASSWORD"); v && *v) {
    if (std::optional<std::string> why = PasswordProblem(v)) {
      logging::Error("MC_PASSWORD is not used: " + *why);
    } else {
      out.MCPassword = v;
    }
  }
  text("MC_LANG_FILE", out.MCLangFile);
}

std::optional<std::string> PasswordProblem(std::string_view password) {
  // "register <password> <password>" must fit in one command line.
  constexpr size_t kMaxBytes = 100;
  if (password.size() > kMaxBytes) return fmt::format("it is longer than {} bytes", kMaxBytes);
  for (char c : password) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') return std::string("it holds a blank, and login plugins split their arguments at blanks");
    if (u < 0x20 || u == 0x7F) return std::string("it holds a control character");
  }
  // SharedConstants.isAllowedChatCharacter: the server disconnects a player
  // whose command holds the section sign.
  if (password.find("\xC2\xA7") != std::string_view::npos) return std::string("it holds the section sign");
  return std::nullopt;
}

}  // namespace conf
