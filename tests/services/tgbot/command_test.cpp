#include "services/tgbot/command.h"

#include <gtest/gtest.h>

namespace services::tgbot {
namespace {

Message msg(std::string text, std::vector<MessageEntity> ents) {
  Message m;
  m.text = std::move(text);
  m.entities = std::move(ents);
  return m;
}

MessageEntity cmd(int64_t length, int64_t offset = 0) { return {"bot_command", offset, length}; }

TEST(ParseCommand, NameAndArguments) {
  struct Case {
    const char* label;
    Message m;
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"plain", msg("/list", {cmd(5)}), "list", ""},
      {"arguments after one blank", msg("/talk hello world", {cmd(5)}), "talk", "hello world"},
      {"addressed to this or another bot", msg("/list@other_bot", {cmd(15)}), "list", ""},
      {"@bot then arguments", msg("/bind@my_bot Steve", {cmd(12)}), "bind", "Steve"},
      {"only one byte skipped", msg("/bind  Steve", {cmd(5)}), "bind", " Steve"},
      {"any byte is skipped", msg("/bindSteve", {cmd(5)}), "bind", "teve"},
      {"command alone with trailing blank", msg("/talk ", {cmd(5)}), "talk", ""},
      {"case is kept", msg("/LIST", {cmd(5)}), "LIST", ""},
      {"Chinese arguments", msg("/talk 你好", {cmd(5)}), "talk", "你好"},
      {"only the first entity counts", msg("/talk /list", {cmd(5), cmd(5, 6)}), "talk", "/list"},
      {"no entities", msg("/list", {}), "", ""},
      {"not at offset 0", msg("hi /talk x", {cmd(5, 3)}), "", ""},
      {"first entity not a command", msg("@someone /list", {{"mention", 0, 8}, cmd(5, 9)}), "", ""},
      {"length beyond the text", msg("/list", {cmd(9)}), "", ""},
      {"zero length", msg("/list", {cmd(0)}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Command got = ParseCommand(c.m);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.args, c.args);
  }
}

}  // namespace
}  // namespace services::tgbot
