// What a server's login plugin says to a player who joined: the prompts to
// log in or register, its word that the login went through, its refusal of
// a wrong password and its refusals of anything else before the login. The
// plugins differ in wording and language but name their commands alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace services::loginplugin {

// A prompt: the command word it names ("login", "l", "register", "reg"),
// and whether that command registers (and so takes the password twice).
struct Prompt {
  std::string word;
  bool registers = false;
  bool operator==(const Prompt&) const = default;
};

enum class Said {
  Other,       // not the plugin's, or nothing the bot acts on
  Prompt,      // asks the player to log in or register
  Success,     // the login or the registration went through
  WrongPassword,
  Refusal,     // refuses chat or a command before the login
};

struct Heard {
  Said said = Said::Other;
  std::optional<Prompt> prompt;  // with Said::Prompt
};

// The plain text of a system line, action bar or title: what the plugin
// said, if anything. A prompt names "/login", "/l", "/register" or "/reg"
// (with the slash, or without it before an argument such as "<password>" or
// "密码"), in any language around it; a line that also says the login went
// through or the password was wrong is that instead.
Heard Hear(std::string_view text);

// The command (no leading slash) that answers a prompt: the word, then the
// password once, or twice for a register.
std::string Answer(const Prompt& p, std::string_view password);
// The same as it may be logged: the password as "***".
std::string Shown(const Prompt& p);

}  // namespace services::loginplugin
