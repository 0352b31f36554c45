#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "net/packet/io.h"
#include "net/packet/types.h"

namespace {

using chat::Message;

// The JSON of a component: fails the test when encoding fails.
std::string json(const Message& m) {
  auto r = m.MarshalJSON();
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::string();
}

Message parse(std::string_view s) {
  auto r = chat::ParseJSON(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << r.error().text();
  return r ? *r : Message();
}

struct EncodeCase {
  const char* name;
  std::string in;
  std::string out;
};

// Decoding then encoding: key order, the two forms, omitted defaults, escapes
// and hover contents kept byte for byte. Each output decodes back to the same
// component.
TEST(MessageJSON, EncodesInKeyOrderWithEscapes) {
  const std::vector<EncodeCase> cases = {
      {"empty object is the plain form", "{}", R"({"text":""})"},
      {"a translation without text omits text", R"({"translate":"k"})", R"({"translate":"k"})"},
      {"a translation with text writes both", R"({"translate":"k","text":"t"})",
       R"({"text":"t","translate":"k"})"},
      {"false flags and empty texts are omitted",
       R"({"text":"x","bold":false,"italic":false,"font":"","color":"","with":[],"extra":[]})",
       R"({"text":"x"})"},
      {"every key, given in reverse order",
       R"({"extra":["e"],"with":["w"],"translate":"t","hoverEvent":{"value":"v","action":"show_text"},)"
       R"("clickEvent":{"value":"/x","action":"run_command"},"insertion":"i","color":"red","font":"f",)"
       R"("obfuscated":true,"strikethrough":true,"underlined":true,"italic":true,"bold":true,"text":"x"})",
       R"({"text":"x","bold":true,"italic":true,"underlined":true,"strikethrough":true,"obfuscated":true,)"
       R"("font":"f","color":"red","insertion":"i","clickEvent":{"action":"run_command","value":"/x"},)"
       R"("hoverEvent":{"action":"show_text","contents":null,"value":{"text":"v"}},"translate":"t",)"
       R"("with":[{"text":"w"}],"extra":[{"text":"e"}]})"},
      {"nested components choose their own form",
       R"({"translate":"a","with":[{"translate":"b"},{"text":""}],"extra":[{"translate":"c","text":"d"}]})",
       R"({"translate":"a","with":[{"translate":"b"},{"text":""}],"extra":[{"text":"d","translate":"c"}]})"},
      {"a top-level array becomes extras", R"(["a",{"text":"b"}])",
       R"({"text":"","extra":[{"text":"a"},{"text":"b"}]})"},
      {"html characters, line separators and control characters are escaped",
       R"({"text":"<a&b>\u2028\u2029\"\\\n\r\t\u0001\b\f\/é😀"})",
       "{\"text\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\\"\\\\\\n\\r\\t\\u0001\\b\\f/é😀\"}"},
      {"surrogate pairs decode to one character", R"({"text":"\ud83d\ude00"})", "{\"text\":\"😀\"}"},
      {"a lone surrogate becomes U+FFFD", R"({"text":"\ud800x\udc00"})", "{\"text\":\"\uFFFDx\uFFFD\"}"},
      {"hover contents are kept verbatim, blanks and number forms included",
       R"({"text":"x","hoverEvent":{"action":"show_text","contents": {"text" : "a<b" , "n":[1, 2.50e3, -0]}}})",
       R"({"text":"x","hoverEvent":{"action":"show_text","contents":{"text" : "a<b" , "n":[1, 2.50e3, -0]},)"
       R"("value":{"text":""}}})"},
      {"hover contents that are a plain string",
       R"({"hoverEvent":{"contents":"\u0041&","action":"show_text"}})",
       R"({"text":"","hoverEvent":{"action":"show_text","contents":"\u0041&","value":{"text":""}}})"},
      {"the real join message keeps its hover entity",
       R"({"color":"yellow","translate":"multiplayer.player.joined","with":[{"insertion":"tempBot",)"
       R"("clickEvent":{"action":"suggest_command","value":"/tell tempBot "},"hoverEvent":{"action":"show_entity",)"
       R"("contents":{"type":"minecraft:player","id":"56825bf2-67f6-3755-b1bf-e6c96cad3411","name":{"text":"tempBot"}}},)"
       R"("text":"tempBot"}]})",
       R"({"color":"yellow","translate":"multiplayer.player.joined","with":[{"text":"tempBot","insertion":"tempBot",)"
       R"("clickEvent":{"action":"suggest_command","value":"/tell tempBot "},"hoverEvent":{"action":"show_entity",)"
       R"("contents":{"type":"minecraft:player","id":"56825bf2-67f6-3755-b1bf-e6c96cad3411","name":{"text":"tempBot"}},)"
       R"("value":{"text":""}}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = parse(c.in);
    EXPECT_EQ(json(m), c.out);
    EXPECT_EQ(parse(c.out), m);
  }
}

TEST(MessageJSON, InvalidUTF8IsReplacedOnBothSides) {
  // Raw bytes that are not UTF-8: a lone continuation byte, a truncated
  // sequence, an overlong slash and an encoded surrogate.
  Message m = parse("\"a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80\"");
  EXPECT_EQ(m.Text, "a\uFFFD" "b\uFFFD\uFFFD" "c\uFFFD\uFFFD" "d\uFFFD\uFFFD\uFFFD");
  Message built("x\xFFy");
  EXPECT_EQ(json(built), R"({"text":"x\ufffdy"})");
}

TEST(MessageJSON, KeysMatchWithoutRegardToCaseAndUnknownOnesAreSkipped) {
  Message m = parse(R"({"TEXT":"x","Color":"red","BOLD":true,"ClickEvent":{"ACTION":"a","Value":"v"},)"
                    R"("score":{"name":"n","objective":[1,{"deep":[null,true,false,"s"]}]},"n":-1.5e-3})");
  EXPECT_EQ(m.Text, "x");
  EXPECT_EQ(m.Color, "red");
  EXPECT_TRUE(m.Bold);
  ASSERT_TRUE(m.ClickEvent);
  EXPECT_EQ(m.ClickEvent->Action, "a");
  EXPECT_EQ(m.ClickEvent->Value, "v");
}

TEST(MessageJSON, NullsLeaveFieldsOrClearThem) {
  Message m = parse(R"({"text":"x","color":null,"bold":null,"extra":null,"clickEvent":null,"hoverEvent":null})");
  EXPECT_EQ(m, Message("x"));
}

TEST(MessageJSON, UnmarshalFillsOnlyWhatTheValueNames) {
  Message m;
  m.Color = "red";
  m.Extra.emplace_back(std::string("old"));
  ASSERT_TRUE(m.UnmarshalJSON(R"({"text":"x"})").ok());
  EXPECT_EQ(m.Text, "x");
  EXPECT_EQ(m.Color, "red");
  ASSERT_TRUE(m.UnmarshalJSON(R"(  "y"  )").ok());
  EXPECT_EQ(m.Text, "y");
  EXPECT_EQ(m.Extra.size(), 1u);
  ASSERT_TRUE(m.UnmarshalJSON(R"(["a","b"])").ok());
  EXPECT_EQ(m.Text, "y");
  ASSERT_EQ(m.Extra.size(), 2u);
  EXPECT_EQ(m.Extra[1].Text, "b");
}

TEST(MessageJSON, HoverWithOnlyContentsHasAnEmptyValue) {
  Message m = parse(R"({"text":"x","hoverEvent":{"contents":{"text":"tip"}}})");
  ASSERT_TRUE(m.HoverEvent);
  EXPECT_EQ(m.HoverEvent->Contents, R"({"text":"tip"})");
  EXPECT_EQ(m.HoverEvent->Value, Message());
}

TEST(MessageJSON, ProgramSetHoverContentsMustBeJSON) {
  Message m("x");
  m.HoverEvent.emplace().Contents = "{bad";
  auto r = m.MarshalJSON();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(chat::kDecodeError));
  net::packet::Builder b;
  EXPECT_FALSE(m.WriteTo(b).ok());
}

struct ErrorCase {
  const char* in;
  std::string direct;  // UnmarshalJSON
  std::string whole;   // ParseJSON and ReadFrom: the text must be JSON first
};

TEST(MessageJSON, DecodingErrors) {
  const std::string endOfInput = "chat: unexpected end of JSON input";
  const std::vector<ErrorCase> cases = {
      {"", "EOF", endOfInput},
      {" \n\t", "EOF", endOfInput},
      {"5", "unknown chat message type: '5'", "unknown chat message type: '5'"},
      {"true", "unknown chat message type: 't'", "unknown chat message type: 't'"},
      {"null", "unknown chat message type: 'n'", "unknown chat message type: 'n'"},
      {"\xC3\xA9", "unknown chat message type: '\xC3\x83'",
       "chat: invalid character '\\xc3' looking for beginning of value"},
      {"5x", "unknown chat message type: '5'", "chat: invalid character 'x' after top-level value"},
      {R"({"with":[5]})", "unknown chat message type: '5'", "unknown chat message type: '5'"},
      {R"({"with":["a",true]})", "unknown chat message type: 't'", "unknown chat message type: 't'"},
      {R"(["a",null])", "unknown chat message type: 'n'", "unknown chat message type: 'n'"},
      {R"({"hoverEvent":{"action":"show_text","value":null}})", "unknown chat message type: 'n'",
       "unknown chat message type: 'n'"},
      {R"({"bold":"yes"})", R"(chat: cannot decode string into "bold" of type bool)",
       R"(chat: cannot decode string into "bold" of type bool)"},
      {R"({"text":5})", R"(chat: cannot decode number into "text" of type string)",
       R"(chat: cannot decode number into "text" of type string)"},
      {R"({"extra":"x"})", R"(chat: cannot decode string into "extra" of type []chat.Message)",
       R"(chat: cannot decode string into "extra" of type []chat.Message)"},
      {R"({"clickEvent":[]})", R"(chat: cannot decode array into "clickEvent" of type chat.ClickEvent)",
       R"(chat: cannot decode array into "clickEvent" of type chat.ClickEvent)"},
      // A syntax error anywhere wins over an earlier error of meaning.
      {R"({"with":[{"bold":"x"},5x]})", "chat: invalid character 'x' after array element",
       "chat: invalid character 'x' after array element"},
      {R"({"with":[5,})", "chat: invalid character '}' looking for beginning of value",
       "chat: invalid character '}' looking for beginning of value"},
      {R"({"text":"a")", endOfInput, endOfInput},
      {R"({"text":"a"} x)", "chat: invalid character 'x' after top-level value",
       "chat: invalid character 'x' after top-level value"},
      {"{\"text\":\"a\x01\"}", "chat: invalid character '\\x01' in string literal",
       "chat: invalid character '\\x01' in string literal"},
      {R"({"text":"\q"})", "chat: invalid character 'q' in string escape code",
       "chat: invalid character 'q' in string escape code"},
      {R"({"text":"\u12G4"})", "chat: invalid character 'G' in \\u hexadecimal character escape",
       "chat: invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"text" "a"})", "chat: invalid character '\"' after object key",
       "chat: invalid character '\"' after object key"},
      {R"({text:"a"})", "chat: invalid character 't' looking for beginning of object key string",
       "chat: invalid character 't' looking for beginning of object key string"},
      {R"({"bold":tru})", "chat: invalid character '}' in literal true",
       "chat: invalid character '}' in literal true"},
      {R"({"x":01})", "chat: invalid character '1' after object key:value pair",
       "chat: invalid character '1' after object key:value pair"},
      {R"({"hoverEvent":{"contents":{"a":}}})", "chat: invalid character '}' looking for beginning of value",
       "chat: invalid character '}' looking for beginning of value"},
      {R"({"x":[1 2]})", "chat: invalid character '2' after array element",
       "chat: invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Message m;
    base::Error direct = m.UnmarshalJSON(c.in);
    EXPECT_EQ(direct.text(), c.direct);
    EXPECT_TRUE(direct.is(chat::kDecodeError));
    auto whole = chat::ParseJSON(c.in);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().text(), c.whole);
    EXPECT_TRUE(whole.error().is(chat::kDecodeError));
  }
  Message m;
  EXPECT_TRUE(m.UnmarshalJSON("").is(base::kEOF));
}

// A component whose innermost text run sits at the given depth (the outermost
// component is depth 1), nested through each of the ways a component holds
// another.
std::string nested(const std::string& form, int depth) {
  std::string open, close;
  for (int i = 1; i < depth; ++i) {
    if (form == "extra") open += R"({"extra":[)", close += "]}";
    if (form == "with") open += R"({"translate":"chat.type.text","with":[)", close += "]}";
    if (form == "array") open += "[", close += "]";
    if (form == "hover") open += R"({"hoverEvent":{"action":"show_text","value":)", close += "}}";
  }
  return open + R"("x")" + close;
}

TEST(MessageJSON, NestingIsBoundedAt512) {
  for (std::string form : {"extra", "with", "array", "hover"}) {
    SCOPED_TRACE(form);
    auto ok = chat::ParseJSON(nested(form, chat::kMaxDepth));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    // The deepest accepted tree renders, and encodes to JSON that decodes to
    // the same tree.
    EXPECT_EQ(ok->ClearString().empty(), form == "hover");
    auto again = ok->MarshalJSON();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(parse(*again), *ok);
    for (int depth : {chat::kMaxDepth + 1, 100000}) {
      auto deep = chat::ParseJSON(nested(form, depth));
      ASSERT_FALSE(deep.has_value());
      EXPECT_EQ(deep.error().text(), "chat: component nested deeper than 512 levels");
      EXPECT_TRUE(deep.error().is(chat::kDecodeError));
    }
  }
}

TEST(MessageJSON, DeepJSONOutsideComponentsIsSkippedNotRecursed) {
  const int depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Message m = parse(R"({"text":"x","junk":)" + deep + "}");
  EXPECT_EQ(m.Text, "x");
  m = parse(R"({"text":"x","hoverEvent":{"action":"a","contents":)" + deep + "}}");
  ASSERT_TRUE(m.HoverEvent);
  EXPECT_EQ(m.HoverEvent->Contents, deep);
  auto bad = chat::ParseJSON(R"({"text":"x","junk":)" + std::string(depth, '[') + "}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "chat: invalid character '}' looking for beginning of value");
}

std::vector<uint8_t> stringField(std::string_view s) {
  net::packet::Builder b;
  net::packet::String(std::string(s)).WriteTo(b);
  auto bytes = b.Bytes();
  return {bytes.begin(), bytes.end()};
}

TEST(MessageField, WritesJSONAsAStringAndReadsItBack) {
  Message m = parse(R"({"text":"hi","color":"red","extra":["!"]})");
  net::packet::Builder b;
  auto w = m.WriteTo(b);
  ASSERT_TRUE(w.ok());
  std::string expect = R"({"text":"hi","color":"red","extra":[{"text":"!"}]})";
  EXPECT_EQ(b.Bytes().size(), expect.size() + 1);
  EXPECT_EQ(w.n, static_cast<int64_t>(expect.size() + 1));
  EXPECT_EQ(b.Bytes()[0], expect.size());
  EXPECT_EQ(std::string(b.Bytes().begin() + 1, b.Bytes().end()), expect);

  net::packet::Reader r(b.Bytes());
  Message back;
  auto res = back.ReadFrom(r);
  ASSERT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.n, w.n);
  EXPECT_EQ(back, m);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(MessageField, ReadFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t n;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"rejected JSON still counts the whole String", stringField("5"), 2, "unknown chat message type: '5'"},
      {"malformed JSON is a syntax error whatever it starts with", stringField("5x"), 3,
       "chat: invalid character 'x' after top-level value"},
      {"an empty String", stringField(""), 1, "chat: unexpected end of JSON input"},
      {"no bytes", {}, 0, "EOF"},
      {"length beyond the payload", {0x05, '"', 'a'}, 3, "unexpected EOF"},
      {"length with nothing after it", {0x05}, 1, "EOF"},
      {"a negative length allocates nothing", {0xff, 0xff, 0xff, 0xff, 0x0f}, 5,
       "net/packet: String length is negative: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m("kept");
    net::packet::Reader r(c.bytes);
    auto res = m.ReadFrom(r);
    EXPECT_EQ(res.n, c.n);
    EXPECT_EQ(res.err.text(), c.err);
    EXPECT_EQ(m, Message("kept"));
  }
}

TEST(MessageField, ReadReplacesAReusedTarget) {
  Message m = parse(R"({"text":"old","bold":true,"color":"red"})");
  auto bytes = stringField(R"({"text":"new"})");
  net::packet::Reader r(bytes);
  ASSERT_TRUE(m.ReadFrom(r).ok());
  EXPECT_EQ(m, Message("new"));
}

TEST(Message, AppendAndSetColorReturnCopies) {
  Message base("a");
  Message more = base.Append(Message("b"), Message("c"));
  EXPECT_TRUE(base.Extra.empty());
  ASSERT_EQ(more.Extra.size(), 2u);
  EXPECT_EQ(more.ClearString(), "abc");
  Message red = more.SetColor("red");
  EXPECT_EQ(more.Color, "");
  EXPECT_EQ(red.String(), "\x1b[91mabc\x1b[0m");
  // Copies are deep: changing the copy's hover leaves the original alone.
  Message h = parse(R"({"text":"x","hoverEvent":{"action":"show_text","value":"tip"}})");
  Message copy = h;
  copy.HoverEvent->Value.Text = "changed";
  EXPECT_EQ(h.HoverEvent->Value.Text, "tip");
}

}  // namespace
