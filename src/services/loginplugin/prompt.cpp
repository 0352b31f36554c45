#include "services/loginplugin/prompt.h"

#include <array>

namespace services::loginplugin {

namespace {

struct Word {
  std::string_view word;
  bool registers;
};
// Longest first, so that "/login" is not read as "/l".
constexpr std::array<Word, 4> kWords = {{{"register", true}, {"login", false}, {"reg", true}, {"l", false}}};

// What the plugins say once the login or registration went through, or when
// the player is logged in already (AuthMe's messages_en.yml "login",
// "registered", "valid_session", "logged_in"; CatSeedLogin's language.yml
// LOGIN_SUCCESS, REGISTER_SUCCESS, LOGIN_REPEAT; nLogin, LibreLogin and
// JPremium say the same in other words).
constexpr std::string_view kSuccess[] = {
    "successful login",  "successfully logged", "successfully registered", "logged in successfully",
    "login successful",  "registered successfully", "logged-in due to session", "already logged in",
    "已成功登录",         "登录成功",             "注册成功",               "已经登录",
};
// The refusal of a wrong password (AuthMe "wrong_pwd", CatSeedLogin LOGIN_FAIL).
constexpr std::string_view kWrongPassword[] = {
    "wrong password", "incorrect password", "invalid password", "password is incorrect", "密码错误", "密码不正确",
};
// Refusals of chat and commands before the login (AuthMe "denied_chat",
// "denied_command", "not_logged_in").
constexpr std::string_view kRefusal[] = {
    "must be authenticated", "must be logged in", "must login", "must log in", "not logged in",
    "please login first",   "please log in first", "请先登录",   "请先注册",
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool holds(std::string_view text, std::string_view const* begin, std::string_view const* end) {
  for (auto p = begin; p != end; ++p) {
    if (text.find(*p) != std::string_view::npos) return true;
  }
  return false;
}
template <size_t N>
bool holds(std::string_view text, const std::string_view (&list)[N]) {
  return holds(text, list, list + N);
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// What may stand after a command word's blank for the word to be read as a
// command without its slash: a placeholder ("<password>", "[pw]") or a word
// of another script ("密码").
bool argumentStart(char c) {
  return c == '<' || c == '[' || c == '(' || c == '{' || (static_cast<unsigned char>(c) & 0x80) != 0;
}

std::optional<Prompt> findPrompt(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    const bool slash = t[i] == '/';
    const size_t at = slash ? i + 1 : i;
    // The word starts a word: after the slash, or after something that is
    // no letter of a word (a blank, a quote, another script).
    if (!slash && i > 0 && asciiLetter(t[i - 1])) continue;
    if (!slash && i > 0 && t[i - 1] == '/') continue;  // seen with its slash
    for (const Word& w : kWords) {
      if (t.compare(at, w.word.size(), w.word) != 0) continue;
      const size_t end = at + w.word.size();
      if (end < t.size() && asciiLetter(t[end])) continue;  // "/lobby", "logout"
      if (!slash) {
        // Without the slash only before an argument: "login <password>".
        if (end + 1 >= t.size() || t[end] != ' ' || !argumentStart(t[end + 1])) continue;
      }
      return Prompt{std::string(w.word), w.registers};
    }
  }
  return std::nullopt;
}

}  // namespace

Heard Hear(std::string_view text) {
  const std::string t = lowerASCII(text);
  if (holds(t, kWrongPassword)) return {Said::WrongPassword, std::nullopt};
  if (holds(t, kSuccess)) return {Said::Success, std::nullopt};
  if (auto p = findPrompt(t)) return {Said::Prompt, std::move(p)};
  if (holds(t, kRefusal)) return {Said::Refusal, std::nullopt};
  return {};
}

std::string Answer(const Prompt& p, std::string_view password) {
  std::string out = p.word;
  out += ' ';
  out += password;
  if (p.registers) {
    out += ' ';
    out += password;
  }
  return out;
}

std::string Shown(const Prompt& p) { return p.word + (p.registers ? " *** ***" : " ***"); }

}  // namespace services::loginplugin
