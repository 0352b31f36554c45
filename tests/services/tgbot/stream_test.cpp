#include "services/tgbot/stream.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text/utf8.h"

namespace services::tgbot {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A clock the test moves by hand.
struct FakeClock {
  StreamTime now = StreamTime() + 1000h;
  void advance(std::chrono::milliseconds d) { now += d; }
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SplitText, CutsAtLineBreaksElseAtCodePoints) {
  struct Case {
    const char* label;
    std::string text;
    size_t limit;
    std::vector<std::string> pieces;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const Case cases[] = {
      {"within the limit", "abc\ndef", 7, {"abc\ndef"}},
      {"empty", "", 5, {""}},
      {"at the last break that fits", "ab\ncd\nefgh", 6, {"ab\ncd", "efgh"}},
      {"the limit falls on a break", "abcde\nfg", 5, {"abcde", "fg"}},
      {"no break: at a character", "abcdefgh", 3, {"abc", "def", "gh"}},
      {"Chinese counts one unit each", "你好世界再见", 4, {"你好世界", "再见"}},
      {"a pair is never cut", "a" + emoji + emoji, 2, {"a", emoji, emoji}},
      {"leading break makes no empty piece", "\nabcdef", 3, {"abc", "def"}},
      {"a name list splits between names", "当前在线玩家：\nSteve\nAlex\nNotch\n", 16,
       {"当前在线玩家：\nSteve", "Alex\nNotch\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = SplitText(c.text, c.limit);
    EXPECT_EQ(got, c.pieces);
    for (auto& p : got) EXPECT_LE(text::UTF16Length(p), c.limit) << p;
  }
}

TEST(SplitText, TelegramsLimitOnABigAnswer) {
  std::string answer = "当前在线玩家：\n";
  for (int i = 0; i < 600; ++i) answer += "Player_" + std::to_string(i) + "\n";
  auto pieces = SplitText(answer);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (auto& p : pieces) {
    EXPECT_LE(text::UTF16Length(p), kMaxMessageUnits);
    // Every piece ends with a whole name.
    if (&p != &pieces.back()) {
      EXPECT_NE(p.rfind("Player_"), std::string::npos);
    }
    joined += p + (&p == &pieces.back() ? "" : "\n");
  }
  EXPECT_EQ(joined, answer);
}

class Stream : public ::testing::Test {
 protected:
  FakeClock clock;
  // Sends what is due and reports it delivered; the texts sent, in order.
  std::vector<std::string> deliverAll(ChatStream& s) {
    std::vector<std::string> out;
    while (const ChatStream::Message* m = s.Next(clock.now)) {
      out.push_back(m->text);
      s.Done(clock.now, Outcome::Delivered);
    }
    return out;
  }
};

TEST_F(Stream, QuietChatOneLineOneMessageAtOnce) {
  ChatStream s;
  s.Relay("<Steve> hi");
  EXPECT_LE(s.ReadyAt(clock.now), clock.now);
  EXPECT_THAT(deliverAll(s), ElementsAre("<Steve> hi"));
  EXPECT_TRUE(s.Empty());
}

TEST_F(Stream, WaitingLinesMergeUpToTheLimitInOrder) {
  ChatStream s({.ratePerMinute = 0, .maxUnits = 13});
  s.Relay("first");
  const ChatStream::Message* m = s.Next(clock.now);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text, "first");
  // While it is in flight, nothing else goes and lines wait.
  for (const char* l : {"a", "bb", "ccc", "dddd", "eeeee"}) s.Relay(l);
  EXPECT_EQ(s.Next(clock.now), nullptr);
  s.Done(clock.now, Outcome::Delivered);
  // 1+1+2+1+3+1+4 = 13 units: four lines fit exactly, the fifth does not.
  EXPECT_THAT(deliverAll(s), ElementsAre("a\nbb\nccc\ndddd", "eeeee"));
}

// Lines without visible text (plugins print spacer lines) are never posted,
// alone or between others: Telegram refuses them as "message text is empty",
// each try costing a message of the group's limit.
TEST_F(Stream, LinesWithoutVisibleTextAreNotPosted) {
  const std::vector<std::string> blank = {
      "", " ", "\t \t", "\r", "\n\n", "\xC2\xA0",            // NBSP
      "\xE3\x80\x80",                                       // ideographic space
      "\xE2\x80\x8B\xE2\x80\x8D",                          // zero-width space and joiner
      "\xEF\xBB\xBF", "\xE2\x81\xA0 \xE2\x80\xAF",          // BOM; word joiner, narrow NBSP
      "\xE3\x85\xA4",                                       // Hangul filler
      "\x1b\x7f",                                           // controls
  };
  for (const std::string& b : blank) {
    SCOPED_TRACE(::testing::PrintToString(b));
    EXPECT_FALSE(HasVisibleText(b));
    ChatStream alone({.ratePerMinute = 0});
    alone.Relay(b);
    alone.Relay(b);
    EXPECT_TRUE(alone.Empty());
    EXPECT_EQ(alone.Next(clock.now), nullptr);
  }
  for (const std::string& v : {std::string("."), std::string(" \xC2\xA0x"), std::string("\xE2\x80\x8B\xF0\x9F\x98\x80"),
                               std::string("\xFF")}) {
    EXPECT_TRUE(HasVisibleText(v)) << ::testing::PrintToString(v);
  }
  ChatStream s({.ratePerMinute = 0});
  s.Relay("<Steve> hi");
  const ChatStream::Message* first = s.Next(clock.now);
  ASSERT_NE(first, nullptr);
  for (const std::string& l : {std::string(" "), std::string("=== Rules ==="), std::string("\xE3\x80\x80"),
                               std::string("1. be nice"), std::string("")}) {
    s.Relay(l);
  }
  s.Done(clock.now, Outcome::Delivered);
  EXPECT_THAT(deliverAll(s), ElementsAre("=== Rules ===\n1. be nice"));
}

// The stream of a group that became a supergroup joins the supergroup's
// own: its message taken and not delivered goes first, then its lines in
// their order, before anything of the other; an answer in flight stays in
// flight; and the rate counts what both sent, for one chat receives it all.
TEST_F(Stream, AbsorbedStreamGoesFirstAndPacingCountsBoth) {
  ChatStream live({.ratePerMinute = 4});
  ChatStream moved({.ratePerMinute = 4});
  live.Answer("answer 1");
  ASSERT_NE(live.Next(clock.now), nullptr);
  live.Done(clock.now, Outcome::Delivered);
  live.Answer("answer 2");
  ASSERT_NE(live.Next(clock.now), nullptr);  // in flight
  moved.Relay("g0");
  ASSERT_NE(moved.Next(clock.now), nullptr);
  moved.Done(clock.now, Outcome::Delivered);
  moved.Relay("g1");
  ASSERT_NE(moved.Next(clock.now), nullptr);
  moved.Done(clock.now, Outcome::Redirected);  // taken, not delivered
  moved.Relay("g2");
  moved.Relay("g3");
  moved.Answer("old answer");

  live.Absorb(std::move(moved));
  EXPECT_TRUE(moved.Empty());
  EXPECT_TRUE(live.InFlight());
  EXPECT_EQ(live.Undelivered(), 5u);  // answer 2, g1, g2 + g3, old answer
  live.Done(clock.now, Outcome::Delivered);
  // Two sent by the live stream in this minute and one by the moved one
  // (its redirected try does not count): one more may go.
  EXPECT_THAT(deliverAll(live), ElementsAre("g1"));
  clock.advance(61s);
  EXPECT_THAT(deliverAll(live), ElementsAre("old answer", "g2\ng3"));
  EXPECT_TRUE(live.Empty());
}

// One relayed line never takes more than one message: a longer one is cut
// at a character boundary and ends with "…".
TEST(CutToLimit, CutsAtACharacterAndMarksTheCut) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefgh", 6, "abcde…"},
      {"你好世界再见", 4, "你好世…"},
      {"ab" + emoji + "cd", 4, "ab…"},  // the pair is not cut
      {"a" + emoji + "cd", 4, "a" + emoji + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutToLimit(c.in, c.limit), c.out);
    EXPECT_LE(text::UTF16Length(CutToLimit(c.in, c.limit)), c.limit);
  }
}

TEST_F(Stream, LongRelayedLineTakesOneMessage) {
  ChatStream s({.ratePerMinute = 0, .maxUnits = 6});
  s.Relay("abcdefgh");
  s.Relay("ij");
  EXPECT_THAT(deliverAll(s), ElementsAre("abcde…", "ij"));
  // 1.4 MB of one hostile line: one message of Telegram's limit.
  ChatStream big({.ratePerMinute = 0});
  big.Relay(repeat("§k你", 200'000));
  auto sent = deliverAll(big);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text::UTF16Length(sent[0]), kMaxMessageUnits);
  EXPECT_TRUE(sent[0].ends_with("…"));
}

// Answers and relayed lines take turns while both wait: answers never hold
// the game back, and one answer goes out even when many lines wait.
TEST_F(Stream, AnswersAndLinesTakeTurnsAndAreNeverMerged) {
  ChatStream s({.ratePerMinute = 0, .maxUnits = 20});
  s.Relay("line 1");
  ASSERT_NE(s.Next(clock.now), nullptr);  // line 1 in flight
  s.Relay("line 2");
  s.Relay("line 3");
  s.Answer("当前在线玩家：\nSteve\nAlex\n");
  s.Answer("绑定成功，你的MCID是Steve");
  s.Answer("解绑成功");
  s.Done(clock.now, Outcome::Delivered);
  std::vector<std::string> sent;
  for (int i = 0; i < 2; ++i) {
    sent.push_back(s.Next(clock.now)->text);
    s.Relay("line " + std::to_string(4 + i));  // the game goes on meanwhile
    s.Done(clock.now, Outcome::Delivered);
  }
  for (auto& t : deliverAll(s)) sent.push_back(t);
  EXPECT_THAT(sent, ElementsAre("当前在线玩家：\nSteve\nAlex\n", "line 2\nline 3\nline 4", "绑定成功，你的MCID是Steve",
                                "line 5", "解绑成功"));
}

TEST_F(Stream, PacingHoldsTheRateAndNeverDelaysAQuietChat) {
  ChatStream s({.ratePerMinute = 3});
  for (int i = 0; i < 3; ++i) {
    s.Relay("m" + std::to_string(i));
    ASSERT_EQ(deliverAll(s).size(), 1u) << i;  // each at once
    clock.advance(1s);
  }
  s.Relay("m3");
  EXPECT_EQ(s.Next(clock.now), nullptr);
  // The first of the three went 3 s ago: a slot frees 57 s from now.
  EXPECT_EQ(s.ReadyAt(clock.now), clock.now + 57s);
  clock.advance(56s);
  EXPECT_EQ(s.Next(clock.now), nullptr);
  clock.advance(1s);
  EXPECT_THAT(deliverAll(s), ElementsAre("m3"));

  // Off: no limit at all.
  ChatStream off({.ratePerMinute = 0});
  for (int i = 0; i < 100; ++i) {
    off.Relay("x");
    ASSERT_EQ(deliverAll(off).size(), 1u);
  }
}

TEST_F(Stream, TooManyRequestsWaitsRetryAfterThenSendsTheSameMessage) {
  ChatStream s({.ratePerMinute = 0});
  s.Relay("a");
  ASSERT_EQ(s.Next(clock.now)->text, "a");
  s.Relay("b");
  s.Relay("c");
  auto v = s.Done(clock.now, Outcome::TooManyRequests, 7s);
  EXPECT_TRUE(v.firstTooMany);
  EXPECT_EQ(v.wait, 7s);
  EXPECT_EQ(s.ReadyAt(clock.now), clock.now + 7s);
  clock.advance(6999ms);
  EXPECT_EQ(s.Next(clock.now), nullptr);
  clock.advance(1ms);
  // The same message again, not merged with what came since.
  ASSERT_EQ(s.Next(clock.now)->text, "a");
  v = s.Done(clock.now, Outcome::TooManyRequests, 2s);
  EXPECT_FALSE(v.firstTooMany);  // one warning per stretch
  clock.advance(2s);
  ASSERT_EQ(s.Next(clock.now)->text, "a");
  s.Done(clock.now, Outcome::Delivered);
  EXPECT_THAT(deliverAll(s), ElementsAre("b\nc"));
  // A delivery ends the stretch.
  s.Relay("d");
  ASSERT_NE(s.Next(clock.now), nullptr);
  EXPECT_TRUE(s.Done(clock.now, Outcome::TooManyRequests, 1s).firstTooMany);
}

TEST_F(Stream, FailuresBackOffDoublingUpToAMinuteThenResetOnDelivery) {
  ChatStream s({.ratePerMinute = 0});
  s.Relay("kept");
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    const ChatStream::Message* m = s.Next(clock.now);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->text, "kept");
    auto v = s.Done(clock.now, Outcome::Failed);
    waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(v.wait).count()));
    EXPECT_EQ(s.Next(clock.now + v.wait - 1ms), nullptr);
    clock.advance(v.wait);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  ASSERT_NE(s.Next(clock.now), nullptr);
  s.Done(clock.now, Outcome::Delivered);
  s.Relay("next");
  ASSERT_NE(s.Next(clock.now), nullptr);
  EXPECT_EQ(s.Done(clock.now, Outcome::Failed).wait, 1s);
}

// A refusal for what a message says: a lone line is given up, the lines of
// a merged message go again one by one before anything newer, and only the
// one refused again is lost. A refusal by the chat itself gives up the
// whole message.
TEST_F(Stream, RefusalCostsOnlyTheRefusedLine) {
  ChatStream s({.ratePerMinute = 0});
  s.Relay("one");
  ASSERT_NE(s.Next(clock.now), nullptr);
  s.Relay("two");
  s.Relay("bad");
  s.Relay("three");
  auto v = s.Done(clock.now, Outcome::Refused);
  EXPECT_EQ(v.linesRefused, 1u);
  EXPECT_EQ(v.wait, 0ms);
  ASSERT_EQ(s.Next(clock.now)->text, "two\nbad\nthree");
  s.Relay("four");
  v = s.Done(clock.now, Outcome::Refused);
  EXPECT_EQ(v.linesRefused, 0u);
  EXPECT_EQ(v.linesResent, 3u);
  EXPECT_EQ(s.Undelivered(), 4u);
  std::vector<std::string> sent;
  while (const ChatStream::Message* m = s.Next(clock.now)) {
    bool bad = m->text == "bad";
    if (!bad) sent.push_back(m->text);
    auto w = s.Done(clock.now, bad ? Outcome::Refused : Outcome::Delivered);
    EXPECT_EQ(w.linesRefused, bad ? 1u : 0u);
  }
  EXPECT_THAT(sent, ElementsAre("two", "three", "four"));
  EXPECT_TRUE(s.Empty());

  s.Relay("a");
  ASSERT_NE(s.Next(clock.now), nullptr);
  s.Relay("b");
  s.Relay("c");
  s.Done(clock.now, Outcome::Delivered);
  ASSERT_EQ(s.Next(clock.now)->text, "b\nc");
  v = s.Done(clock.now, Outcome::RefusedChat);
  EXPECT_EQ(v.linesRefused, 2u);
  EXPECT_TRUE(s.Empty());
}

// The backlog notice travels with the lines it precedes and is taken apart
// with them.
TEST_F(Stream, RefusedMessageWithTheBacklogNoticeIsTakenApart) {
  ChatStream s({.ratePerMinute = 0, .maxBytes = 20});
  s.Relay("in flight");
  ASSERT_NE(s.Next(clock.now), nullptr);
  for (const char* l : {"old-1", "old-2", "new-1", "new-2"}) s.Relay(l);
  s.Done(clock.now, Outcome::Delivered);
  const ChatStream::Message* m = s.Next(clock.now);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text, DroppedNotice(1) + "\nold-2\nnew-1\nnew-2");
  EXPECT_EQ(s.Done(clock.now, Outcome::Refused).linesResent, 3u);
  EXPECT_THAT(deliverAll(s), ElementsAre(DroppedNotice(1), "old-2", "new-1", "new-2"));
}

// A message sent again where it now belongs (the group moved, the topic is
// gone) goes at once, the same text, and does not count against the rate.
TEST_F(Stream, RedirectedMessageGoesAgainAtOnce) {
  ChatStream s({.ratePerMinute = 1});
  s.Relay("first");
  ASSERT_EQ(s.Next(clock.now)->text, "first");
  s.Relay("second");
  auto v = s.Done(clock.now, Outcome::Redirected);
  EXPECT_EQ(v.wait, 0ms);
  ASSERT_NE(s.Next(clock.now), nullptr);
  EXPECT_EQ(s.Current()->text, "first");
  s.Done(clock.now, Outcome::Delivered);
  EXPECT_EQ(s.Next(clock.now), nullptr);  // the rate: one a minute
  clock.advance(60s);
  EXPECT_THAT(deliverAll(s), ElementsAre("second"));
}

TEST_F(Stream, BacklogDropsTheOldestLinesAndANoticeTakesTheirPlace) {
  // Each line costs its bytes and one for its line break: 10 lines of 9.
  ChatStream s({.ratePerMinute = 0, .maxBytes = 90});
  s.Relay("in flight");
  ASSERT_NE(s.Next(clock.now), nullptr);
  uint64_t dropped = 0;
  for (int i = 0; i < 14; ++i) dropped += s.Relay("line " + std::to_string(100 + i)).lines;
  EXPECT_EQ(dropped, 4u);
  EXPECT_LE(s.BytesWaiting(), 90u);
  EXPECT_EQ(s.Undelivered(), 1u + 10u + 4u);
  s.Done(clock.now, Outcome::Delivered);
  auto sent = deliverAll(s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], DroppedNotice(4) + "\nline 104\nline 105\nline 106\nline 107\nline 108\nline 109\nline 110\n"
                                      "line 111\nline 112\nline 113");
  EXPECT_EQ(DroppedNotice(4), "（4 条游戏消息因积压未转发）");
  EXPECT_TRUE(s.Empty());
  // Answers are dropped only when no relayed line is left, and the newest stays.
  ChatStream a({.ratePerMinute = 0, .maxBytes = 10});
  a.Relay("1234");
  auto d = a.Answer("answer-one");
  EXPECT_EQ(d.lines, 1u);
  EXPECT_EQ(d.answers, 0u);
  EXPECT_EQ(a.Answer("answer-two").answers, 1u);
  auto sentA = deliverAll(a);
  EXPECT_THAT(sentA, ElementsAre("answer-two", DroppedNotice(1)));
}

TEST_F(Stream, MemoryOfAFloodIsGivenBackOnceItDrains) {
  ChatStream s({.ratePerMinute = 0});
  for (int i = 0; i < 20000; ++i) s.Relay("flood line " + std::to_string(i) + " from the server");
  std::vector<std::string> lines;
  for (const std::string& m : deliverAll(s)) {
    EXPECT_LE(text::UTF16Length(m), kMaxMessageUnits);
    size_t from = 0;
    for (size_t nl; (nl = m.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(m.substr(from, nl - from));
    lines.push_back(m.substr(from));
  }
  ASSERT_EQ(lines.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(lines[i], "flood line " + std::to_string(i) + " from the server");
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.BytesWaiting(), 0u);
}

}  // namespace
}  // namespace services::tgbot
