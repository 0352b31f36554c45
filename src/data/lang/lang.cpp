#include "data/lang/lang.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "data/lang/en_us.h"
#include "text/json_depth.h"

namespace data::lang {

namespace {

base::Error langError(std::string what) { return base::Error("data/lang: " + what); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Language.UNSUPPORTED_FORMAT_PATTERN, "%(\d+\$)?[\d.]*[df]", written as
// "%$1s": a number placeholder takes its argument's text.
void appendFormat(std::string_view v, std::string& out) {
  size_t i = 0;
  while (i < v.size()) {
    size_t pct = v.find('%', i);
    if (pct == std::string_view::npos) break;
    out.append(v.substr(i, pct - i));
    size_t j = pct + 1;
    size_t digits = j;
    while (digits < v.size() && isDigit(v[digits])) ++digits;
    size_t index = 0;  // the end of "\d+\$", or 0 when there is none
    if (digits > j && digits < v.size() && v[digits] == '$') index = digits + 1;
    size_t k = index ? index : j;
    while (k < v.size() && (isDigit(v[k]) || v[k] == '.')) ++k;
    if (k < v.size() && (v[k] == 'd' || v[k] == 'f')) {
      out += '%';
      if (index) out.append(v.substr(j, index - j));
      out += 's';
      i = k + 1;
      continue;
    }
    out += '%';
    i = pct + 1;
  }
  if (i < v.size()) out.append(v.substr(i));
}

}  // namespace

base::Result<std::shared_ptr<const Language>> Parse(std::string_view text) {
  if (text.size() > kMaxFileBytes) return langError("the language file is larger than 8 MiB");
  // A language file is flat; anything deeper is no language file, and the
  // parser must not recurse through it.
  if (text::JSONNestedDeeperThan(text, 2)) return langError("the language file nests values: it is not a language file");
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return langError("the language file is not JSON");
  if (!doc.is_object()) return langError("the language file is not a JSON object");
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      return langError("the value of \"" + k.substr(0, 80) + "\" is not text: a language file holds text only");
    }
  }
  return std::make_shared<const Language>(
      OwnedTable::Build(doc, [](const std::string& v, std::string& out) { appendFormat(v, out); }));
}

base::Result<std::shared_ptr<const Language>> LoadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return langError("cannot open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0) {
      if (text.size() + n > kMaxFileBytes) return langError(path + " is larger than 8 MiB");
      text.append(buf, n);
    }
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return langError("cannot read " + path + ": " + std::strerror(errno));
      break;
    }
  }
  auto lang = Parse(text);
  if (!lang) return base::Error::wrap(path + ": ", lang.error());
  return lang;
}

std::optional<std::string_view> Lookup(const Language* lang, std::string_view key) {
  if (lang) {
    if (auto v = lang->Lookup(key)) return v;
  }
  return en_us::Lookup(key);
}

}  // namespace data::lang
