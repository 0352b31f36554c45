// Rendering of components to text, with ANSI escape sequences or plain, the
// legacy "§" formatting codes and translation formatting.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "chat/message.h"
#include "data/lang/lang.h"

namespace chat {

namespace {

// A translation may use one argument several times, so a nested chain of such
// translations would grow its rendering exponentially. A repeated argument is
// copied from its first rendering, and no copy is made once the rendering
// has grown past this many bytes.
constexpr size_t kMaxRepeatedOutput = size_t{1} << 20;

struct ColorCode {
  std::string_view name;
  std::string_view code;
};
constexpr ColorCode kColors[] = {
    {"black", "30"},       {"dark_blue", "34"}, {"dark_green", "32"}, {"dark_aqua", "36"},
    {"dark_red", "31"},    {"dark_purple", "35"}, {"gold", "33"},     {"gray", "37"},
    {"dark_gray", "90"},   {"blue", "94"},      {"green", "92"},      {"aqua", "96"},
    {"red", "91"},         {"light_purple", "95"}, {"yellow", "93"},  {"white", "97"},
};

// The SGR code of a formatting-code character, or null: 0-9, a-f, l, m, n, o
// and r; never "k" and never an upper-case letter.
const char* fmtCode(char c) {
  switch (c) {
    case '0': return "30";
    case '1': return "34";
    case '2': return "32";
    case '3': return "36";
    case '4': return "31";
    case '5': return "35";
    case '6': return "33";
    case '7': return "37";
    case '8': return "90";
    case '9': return "94";
    case 'a': return "92";
    case 'b': return "96";
    case 'c': return "91";
    case 'd': return "95";
    case 'e': return "93";
    case 'f': return "97";
    case 'l': return "1";
    case 'm': return "9";
    case 'n': return "4";
    case 'o': return "3";
    case 'r': return "0";
    default: return nullptr;
  }
}

// The characters the formatting-code pattern accepts after "§": a digit or
// one of a-f, k-o, r in either case.
bool isCodeChar(char c) {
  if (c >= '0' && c <= '9') return true;
  c = static_cast<char>(c | 0x20);
  return (c >= 'a' && c <= 'f') || (c >= 'k' && c <= 'o') || c == 'r';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the SGR parameters of a colour followed by ";": one of the sixteen
// names, or "#rrggbb" as a 24-bit colour. Any other name adds nothing, so no
// empty parameter is ever written.
void appendColor(char*& p, std::string_view color) {
  for (const auto& c : kColors) {
    if (c.name == color) {
      std::memcpy(p, c.code.data(), c.code.size());
      p += c.code.size();
      *p++ = ';';
      return;
    }
  }
  if (color.size() == 7 && color[0] == '#') {
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
      int hi = hexDigit(color[1 + 2 * i]), lo = hexDigit(color[2 + 2 * i]);
      if (hi < 0 || lo < 0) return;
      rgb[i] = hi * 16 + lo;
    }
    std::memcpy(p, "38;2;", 5);
    p += 5;
    for (int v : rgb) {
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      *p++ = ';';
    }
  }
}

class Renderer {
 public:
  Renderer(std::string& out, bool ansi, const data::lang::Language* lang)
      : out_(out), start_(out.size()), ansi_(ansi), lang_(lang) {}

  void render(const Message& m) {
    // Longest list: "1;3;4;9;38;2;255;255;255;" (25 characters).
    char params[32];
    char* p = params;
    if (ansi_) {
      if (m.Bold) p = put(p, "1;");
      if (m.Italic) p = put(p, "3;");
      if (m.UnderLined) p = put(p, "4;");
      if (m.StrikeThrough) p = put(p, "9;");
      if (!m.Color.empty()) appendColor(p, m.Color);
    }
    bool styled = p != params;
    if (styled) {
      out_ += "\x1b[";
      out_.append(params, static_cast<size_t>(p - params - 1));
      out_ += 'm';
    }
    bool converted = AppendTransCtrlSeq(out_, m.Text, ansi_);
    if (!m.Translate.empty()) translate(m.Translate, m.Fallback, m.With);
    for (const Message& e : m.Extra) render(e);
    if (styled || converted) out_ += "\x1b[0m";
  }

 private:
  static char* put(char* p, const char (&s)[3]) {
    p[0] = s[0];
    p[1] = s[1];
    return p + 2;
  }

  // Renders argument i, or copies its earlier rendering.
  struct Span {
    size_t at = 0, len = 0;
    bool done = false;
  };
  static constexpr size_t kMemo = 8;

  void argument(const std::vector<Message>& args, size_t i, Span* memo) {
    if (i < kMemo && memo[i].done) {
      if (out_.size() - start_ > kMaxRepeatedOutput) return;
      out_.reserve(out_.size() + memo[i].len);
      out_.append(out_.data() + memo[i].at, memo[i].len);
      return;
    }
    size_t at = out_.size();
    render(args[i]);
    if (i < kMemo) memo[i] = {at, out_.size() - at, true};
  }

  // The format of key from the language table with the placeholders filled:
  // "%s" (and "%d") the next argument, "%[N]s" (or "%N$s") argument N, after
  // which "%s" goes on with N+1; "%%" a per cent sign. A placeholder without
  // an argument stays as it is written; surplus arguments are not shown, as
  // in the game. The format comes from the renderer's language, then the
  // built-in English table, then the component's own fallback. A key none
  // of them has renders as the key followed by each argument after a blank,
  // so that nothing the server sent is lost.
  void translate(std::string_view key, std::string_view fallback, const std::vector<Message>& args) {
    Span memo[kMemo];
    std::optional<std::string_view> format = data::lang::Lookup(lang_, key);
    if (!format && !fallback.empty()) format = fallback;
    if (!format) {
      out_ += key;
      for (size_t i = 0; i < args.size(); ++i) {
        out_ += ' ';
        argument(args, i, memo);
      }
      return;
    }
    std::string_view f = *format;
    size_t next = 0;
    size_t i = 0;
    while (i < f.size()) {
      size_t pct = f.find('%', i);
      if (pct == std::string_view::npos) {
        out_.append(f.substr(i));
        break;
      }
      out_.append(f.substr(i, pct - i));
      i = pct + 1;
      if (i == f.size()) {
        out_ += '%';
        break;
      }
      char c = f[i];
      if (c == '%') {
        out_ += '%';
        ++i;
        continue;
      }
      if (c == 's' || c == 'd') {
        ++i;
        if (next < args.size()) {
          argument(args, next, memo);
        } else {
          out_.append(f.substr(pct, i - pct));
        }
        ++next;
        continue;
      }
      // "%[N]s" or "%N$s".
      size_t j = i;
      bool bracket = c == '[';
      if (bracket) ++j;
      size_t n = 0;
      size_t digits = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9' && digits < 9) {
        n = n * 10 + static_cast<size_t>(f[j] - '0');
        ++j;
        ++digits;
      }
      char close = bracket ? ']' : '$';
      if (digits > 0 && n > 0 && j + 1 < f.size() && f[j] == close &&
          (f[j + 1] == 's' || f[j + 1] == 'd')) {
        i = j + 2;
        if (n <= args.size()) {
          argument(args, n - 1, memo);
        } else {
          out_.append(f.substr(pct, i - pct));
        }
        next = n;
        continue;
      }
      out_ += '%';  // not a placeholder: the per cent sign stands for itself
    }
  }

  std::string& out_;
  size_t start_;
  bool ansi_;
  const data::lang::Language* lang_;
};

}  // namespace

bool AppendTransCtrlSeq(std::string& out, std::string_view s, bool ansi) {
  bool converted = false;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\xC2', i);
    if (j == std::string_view::npos || s.size() - j < 3) break;
    if (s[j + 1] != '\xA7' || !isCodeChar(s[j + 2])) {
      out.append(s.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    const char* code = fmtCode(s[j + 2]);
    if (!code) {
      out.append(s.substr(i, j + 3 - i));  // a code without a sequence stays as written
    } else {
      out.append(s.substr(i, j - i));
      if (ansi) {
        out += "\x1b[";
        out += code;
        out += 'm';
        converted = true;
      }
    }
    i = j + 3;
  }
  out.append(s.substr(i));
  return converted;
}

std::pair<std::string, bool> TransCtrlSeq(std::string_view text, bool ansi) {
  std::string out;
  out.reserve(text.size());
  bool converted = AppendTransCtrlSeq(out, text, ansi);
  return {std::move(out), converted};
}

void Message::AppendString(std::string& out, const data::lang::Language* lang) const {
  Renderer(out, true, lang).render(*this);
}

void Message::AppendClearString(std::string& out, const data::lang::Language* lang) const {
  Renderer(out, false, lang).render(*this);
}

std::string Message::String(const data::lang::Language* lang) const {
  std::string out;
  AppendString(out, lang);
  return out;
}

std::string Message::ClearString(const data::lang::Language* lang) const {
  std::string out;
  AppendClearString(out, lang);
  return out;
}

}  // namespace chat
