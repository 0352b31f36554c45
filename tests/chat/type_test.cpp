#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/type.h"
#include "net/packet/io.h"
#include "net/packet/types.h"

namespace {

using chat::Message;
namespace packet = net::packet;

std::vector<uint8_t> bytesOf(const chat::Type& t) {
  packet::Builder b;
  auto res = t.WriteTo(b);
  EXPECT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.n, static_cast<int64_t>(b.Len()));
  auto s = b.Bytes();
  return {s.begin(), s.end()};
}

std::vector<uint8_t> wire(int32_t id, std::string_view sender, int flag, std::string_view target = {}) {
  packet::Builder b;
  packet::VarInt(id).WriteTo(b);
  packet::String(std::string(sender)).WriteTo(b);
  if (flag >= 0) b.WriteByte(static_cast<uint8_t>(flag));
  if (!target.empty()) packet::String(std::string(target)).WriteTo(b);
  auto s = b.Bytes();
  return {s.begin(), s.end()};
}

TEST(ChatType, ReadsAndWritesTheSameBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t id;
    std::string sender;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"no target", wire(0, R"({"text":"Steve"})", 0), 0, "Steve", std::nullopt},
      {"a target", wire(300, R"({"text":"Steve"})", 1, R"({"text":"Alex"})"), 300, "Steve", "Alex"},
      {"a negative id", wire(-1, R"({"text":""})", 0), -1, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat::Type t;
    t.TargetName = Message("stale");
    packet::Reader r(c.bytes);
    auto res = t.ReadFrom(r);
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(res.n, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(t.ID, c.id);
    EXPECT_EQ(t.SenderName.Text, c.sender);
    ASSERT_EQ(t.TargetName.has_value(), c.target.has_value());
    if (c.target) {
      EXPECT_EQ(t.TargetName->Text, *c.target);
    }
    EXPECT_EQ(bytesOf(t), c.bytes);
  }
}

TEST(ChatType, ReadStopsAtTheFirstFailingPart) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t n;
    std::string err;
  };
  auto noFlag = wire(5, R"("a")", -1);
  auto badTarget = wire(5, R"("a")", 1, "7");
  const std::vector<Case> cases = {
      {"nothing", {}, 0, "EOF"},
      {"a sender that is not a component", wire(5, "7", 0), 3, "unknown chat message type: '7'"},
      {"no Boolean after the sender", noFlag, static_cast<int64_t>(noFlag.size()), "EOF"},
      {"a target that is not a component", badTarget, static_cast<int64_t>(badTarget.size()),
       "unknown chat message type: '7'"},
      {"a Boolean saying a target follows, and none does", wire(5, R"("a")", 1), 6, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat::Type t;
    packet::Reader r(c.bytes);
    auto res = t.ReadFrom(r);
    EXPECT_EQ(res.n, c.n);
    EXPECT_EQ(res.err.text(), c.err);
  }
}

TEST(ChatType, DecorateBuildsTheDisplayedMessage) {
  chat::Type t;
  t.SenderName = Message("Steve");
  Message content("hi");

  chat::Decoration ordinary{"chat.type.text", {"sender", "content"}, std::nullopt};
  Message m = t.Decorate(content, ordinary);
  EXPECT_EQ(m.Translate, "chat.type.text");
  EXPECT_EQ(m.String(), "<Steve> hi");

  t.SenderName.Color = "red";
  EXPECT_EQ(t.Decorate(content, ordinary).String(), "<\x1b[91mSteve\x1b[0m> hi");

  chat::Decoration odd{"chat.type.text", {"sender", "content", "foo", "Sender"}, std::nullopt};
  m = t.Decorate(content, odd);
  ASSERT_EQ(m.With.size(), 4u);
  EXPECT_EQ(m.With[2], Message("<nil>"));
  EXPECT_EQ(m.With[3], Message("<nil>"));

  // A chat type naming a target that the packet did not carry.
  chat::Decoration whisper{"commands.message.display.outgoing", {"target", "content"}, std::nullopt};
  EXPECT_EQ(t.Decorate(content, whisper).ClearString(), "You whisper to : hi");
  t.TargetName = Message("Alex");
  EXPECT_EQ(t.Decorate(content, whisper).ClearString(), "You whisper to Alex: hi");

  chat::Style style;
  style.Italic = true;
  style.Obfuscated = true;
  style.Color = "gray";
  style.Font = "f";
  style.Insertion = "ins";
  chat::Decoration styled{"chat.type.emote", {"sender", "content"}, style};
  m = t.Decorate(content, styled);
  EXPECT_TRUE(m.Italic && m.Obfuscated);
  EXPECT_FALSE(m.Bold || m.UnderLined || m.StrikeThrough);
  EXPECT_EQ(m.Color, "gray");
  EXPECT_EQ(m.Font, "f");
  EXPECT_EQ(m.Insertion, "ins");
  EXPECT_FALSE(m.ClickEvent || m.HoverEvent);
  EXPECT_EQ(m.String(), "\x1b[3;37m* \x1b[91mSteve\x1b[0m hi\x1b[0m");
  // The decoration copies: the type and content are left as they were.
  EXPECT_EQ(content, Message("hi"));
}

}  // namespace
