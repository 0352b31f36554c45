#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "conf/conf.h"
#include "log/log.h"

namespace conf {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s) {
  const std::string_view orig = s;
  auto syntax = [&] { return base::errorf("conf: parsing {:?}: invalid syntax", orig); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  bool prefixed = false;  // a 0x/0b/0o prefix: a separator may follow it
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // bare leading 0; the 0 itself is a digit
    }
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  bool lastDigit = prefixed;  // may an underscore come next?
  bool anyDigit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!lastDigit) return syntax();
      lastDigit = false;
      continue;
    }
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) return syntax();
    lastDigit = anyDigit = true;
    if (overflow) continue;
    if (v > (limit - static_cast<uint64_t>(d)) / base) {
      overflow = true;
      continue;
    }
    v = v * base + static_cast<uint64_t>(d);
  }
  if (!anyDigit || (!s.empty() && s.back() == '_')) return syntax();
  if (overflow) return base::errorf("conf: parsing {:?}: value out of range", orig);
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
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
}

}  // namespace conf
