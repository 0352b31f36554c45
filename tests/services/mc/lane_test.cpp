#include "services/mc/lane.h"

#include "bot/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bot/conn.h"
#include "services/chatline/talk.h"
#include "services/mc/leftover.h"
#include "utils/cron.h"

namespace {

namespace mc = services::mc;
using namespace std::chrono_literals;

TEST(SpamBudget, BurstThenOneLineAboutEveryOneAndAHalfSeconds) {
  const auto t0 = mc::SpamBudget::Clock::now();
  mc::SpamBudget b;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(b.When(t0, 0), t0) << "line " << i + 1 << " of the burst";
    b.Spend(t0);
  }
  EXPECT_DOUBLE_EQ(b.Count(t0), 160);
  // The ninth waits until the count has come down, and each further one
  // about 1.5 s more.
  const auto ninth = b.When(t0, 0);
  EXPECT_GT(ninth, t0);
  const auto gap = b.When(t0, 1) - ninth;
  EXPECT_GT(gap, 1400ms);
  EXPECT_LT(gap, 1600ms);
  // What the server would count never comes near its limit of 200, even
  // at 15 ticks a second.
  b.Spend(ninth);
  EXPECT_LE(b.Count(ninth), mc::SpamBudget::kCeiling + 1e-6);
  // Idle for a while, the count is back to nothing and a burst may follow.
  EXPECT_DOUBLE_EQ(b.Count(ninth + 60s), 0);
  EXPECT_EQ(b.When(ninth + 60s, 7), ninth + 60s);
}

TEST(Lane, SelectorArguments) {
  struct Case {
    const char* command;
    bool selector;
  } cases[] = {
      {"kick @a", true},
      {"tell @p hi", true},
      {"kick @e[type=player]", true},
      {"tell \"Steve\" x @a", true},  // the message's selectors resolve too
      {"execute as @a run kick @s", true},
      {"kick Steve", false},
      {"tell Steve mail me at a@b", false},
      {"@a", false},  // no argument
      // @s is the one player an "execute as <uuid>" names.
      {"execute as 0ac1d2c4-1b2e-4a57-9c3d-5e6f7a8b9c0d run kick @s", false},
      {"minecraft:kick @s", false},
      // A quoted argument is a string, whatever it holds.
      {"tell \"@a\" hi", false},
      {"tell \"a\\\" @a\" hi", false},
      {"tell \"a\\\\\" @a", true},  // the quote ended after the escaped backslash
  };
  for (const Case& c : cases) EXPECT_EQ(mc::hasSelectorArgument(c.command), c.selector) << c.command;
}

// What left the lane, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::vector<int64_t> millis;

  void add(std::string what, int64_t ms) {
    std::lock_guard lock(mu);
    sent.push_back(std::move(what));
    millis.push_back(ms);
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  }
  mc::Lane::Sink sink(std::function<bool()> paced = [] { return false; }) {
    return {.chat = [this](std::string_view t, int64_t ms) { add("chat " + std::string(t), ms); return base::Error(); },
            .command = [this](std::string_view t, int64_t ms) { add("cmd " + std::string(t), ms); return base::Error(); },
            .paced = std::move(paced)};
  }
};

// Chat lines and commands from several threads leave in the order each
// thread asked for them, and the clock read as they leave never goes back,
// even when the system clock does.
TEST(Lane, OrderAndTimestampsThatNeverGoBack) {
  Recorder r;
  mc::Lane::Sink sink = r.sink();
  std::atomic<int64_t> clock{1'700'000'000'000};
  // The wall clock jumps back by a second every third reading.
  std::atomic<int> reads{0};
  sink.wallMillis = [&] { return ++reads % 3 == 0 ? clock.load() - 1000 : clock += 7; };
  mc::Lane lane(sink);
  ASSERT_TRUE(lane.Start().ok());

  constexpr int kPerThread = 200;
  auto talker = [&](const std::string& who) {
    for (int i = 0; i < kPerThread; ++i) {
      if (i % 2 == 0) {
        ASSERT_TRUE(lane.Say(who + std::to_string(i), 30s).ok());
      } else {
        ASSERT_TRUE(lane.Command("tell " + who + std::to_string(i)).ok());
      }
    }
  };
  std::thread a(talker, "a"), b(talker, "b");
  a.join();
  b.join();
  ASSERT_TRUE(r.waitFor(2 * kPerThread));
  std::lock_guard lock(r.mu);
  for (size_t i = 1; i < r.millis.size(); ++i) ASSERT_GE(r.millis[i], r.millis[i - 1]) << "line " << i;
  for (const std::string who : {"a", "b"}) {
    int next = 0;
    for (const std::string& s : r.sent) {
      std::string body = s.substr(s.find(' ') + 1);
      if (body.rfind("tell ", 0) == 0) body = body.substr(5);
      if (body.rfind(who, 0) != 0) continue;
      EXPECT_EQ(body, who + std::to_string(next)) << "out of order";
      ++next;
    }
    EXPECT_EQ(next, kPerThread);
  }
}

// The echo memory knows a line only once it has left.
TEST(Lane, EchoMemoryStartsWhenALineLeaves) {
  Recorder r;
  mc::Lane lane(r.sink());
  ASSERT_TRUE(lane.Say("ann: queued", 30s).ok());
  EXPECT_FALSE(lane.Echoes().TakeEcho("<bot> ann: queued"));
  ASSERT_TRUE(lane.Start().ok());
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_TRUE(lane.Echoes().TakeEcho("<bot> ann: queued"));

  // A line the connection refuses leaves no echo behind.
  mc::Lane::Sink failing = r.sink();
  failing.chat = [](std::string_view, int64_t) { return base::Error("message length greater than 256"); };
  std::atomic<bool> tried{false};
  failing.command = [&](std::string_view, int64_t) { tried = true; return base::Error(); };
  mc::Lane refused(failing);
  ASSERT_TRUE(refused.Start().ok());
  ASSERT_TRUE(refused.Say("ann: lost", 30s).ok());
  ASSERT_TRUE(refused.Command("list").ok());
  for (int i = 0; i < 1000 && !tried; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tried);
  EXPECT_FALSE(refused.Echoes().TakeEcho("<bot> ann: lost"));
}

// A full send queue loses nothing: the refused line is tried again before
// the ones after it, each line leaves once, in order, its echo kept.
TEST(Lane, FullSendQueueIsWaitedOut) {
  Recorder r;
  mc::Lane::Sink sink = r.sink();
  std::atomic<int> refusals{3};
  auto full = [&](auto next) {
    return [&, next](std::string_view t, int64_t ms) {
      if (refusals.fetch_sub(1) > 0) return base::Error("queue is full", &bot::kQueueFull);
      return next(t, ms);
    };
  };
  sink.chat = full(sink.chat);
  sink.command = full(sink.command);
  mc::Lane lane(sink);
  ASSERT_TRUE(lane.Command("kick one").ok());
  ASSERT_TRUE(lane.Say("ann: two", 30s).ok());
  ASSERT_TRUE(lane.Command("kick three").ok());
  ASSERT_TRUE(lane.Start().ok());
  ASSERT_TRUE(r.waitFor(3));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.sent, (std::vector<std::string>{"cmd kick one", "chat ann: two", "cmd kick three"}));
  EXPECT_TRUE(lane.Echoes().TakeEcho("<bot> ann: two"));
}

// Paced, the lane takes what leaves within the wait and refuses the rest
// with the caller's kind; an operator's lines are never refused.
TEST(Lane, PacedLinesBeyondTheWaitAreRefused) {
  Recorder r;
  std::atomic<bool> paced{true};
  mc::Lane lane(r.sink([&] { return paced.load(); }));
  // Not started: nothing leaves, so the count is exact.
  int accepted = 0;
  base::Error refused;
  for (int i = 0; i < 45; ++i) {
    base::Error err = lane.Say("line " + std::to_string(i), 30s, &services::chatline::kTooFast);
    if (err.ok() && refused.ok()) {
      ++accepted;
    } else if (refused.ok()) {
      refused = err;
    }
  }
  // 8 at once, then one every 20/13 s for 30 s.
  EXPECT_GE(accepted, 26);
  EXPECT_LE(accepted, 28);
  EXPECT_TRUE(refused.is(services::chatline::kTooFast)) << refused.text();
  // Commands are never refused for the wait: the gate's tell must go.
  EXPECT_TRUE(lane.Command("tell 0ac1d2c4-1b2e-4a57-9c3d-5e6f7a8b9c0d hi").ok());

  paced = false;
  EXPECT_TRUE(lane.Say("an operator's line", 30s, &services::chatline::kTooFast).ok());
  EXPECT_TRUE(lane.Command("kick @a").is(mc::kUnsafeCommand));

  lane.Stop();
  EXPECT_TRUE(lane.Say("late", 30s).is(mc::kLaneStopped));
}

// The connection's send queue is full for a while: every line and command
// waits and leaves once there is room, in order, none twice, and the time
// stamps still never go back.
TEST(Lane, AFullSendQueueHoldsLinesUntilThereIsRoom) {
  Recorder r;
  mc::Lane::Sink sink = r.sink();
  std::atomic<int> refusals{0};
  auto full = [&] { return refusals.fetch_add(1) % 4 != 3; };  // three of four tries
  sink.chat = [&](std::string_view t, int64_t ms) {
    if (full()) return base::Error("queue is full", &bot::kQueueFull);
    r.add("chat " + std::string(t), ms);
    return base::Error();
  };
  sink.command = [&](std::string_view t, int64_t ms) {
    if (full()) return base::Error("queue is full", &bot::kQueueFull);
    r.add("cmd " + std::string(t), ms);
    return base::Error();
  };
  mc::Lane lane(sink);
  ASSERT_TRUE(lane.Start().ok());
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(lane.Say("line " + std::to_string(i), 30s).ok());
    want.push_back("chat line " + std::to_string(i));
    ASSERT_TRUE(lane.Command("tell Steve " + std::to_string(i)).ok());
    want.push_back("cmd tell Steve " + std::to_string(i));
  }
  ASSERT_TRUE(r.waitFor(want.size()));
  EXPECT_TRUE(lane.Stop().empty());
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.sent, want);
  EXPECT_TRUE(std::is_sorted(r.millis.begin(), r.millis.end()));
}

// A lane that stops hands on the chat lines it accepted and did not send, in
// order: those still waiting for their turn, and the one the closed
// connection refused. Commands name players of the session and go with it.
// The next lane sends the lines first.
TEST(Lane, StopHandsOnUnsentChatLinesToTheNextLane) {
  Recorder r;
  std::atomic<bool> closed{false};
  mc::Lane::Sink sink = r.sink([] { return true; });
  sink.chat = [&](std::string_view t, int64_t ms) {
    if (closed) {
      r.add("refused " + std::string(t), ms);
      return base::Error("connection closed", &bot::kConnClosed);
    }
    r.add("chat " + std::string(t), ms);
    return base::Error();
  };
  mc::Lane first(sink);
  ASSERT_TRUE(first.Start().ok());
  // Paced: a burst of 8 leaves, the rest waits about 1.5 s a line.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(first.Say("line " + std::to_string(i), 30s).ok());
  ASSERT_TRUE(first.Command("kick 0ac1d2c4-1b2e-4a57-9c3d-5e6f7a8b9c0d").ok());
  ASSERT_TRUE(r.waitFor(8));
  closed = true;  // the ninth meets the closed connection
  ASSERT_TRUE(r.waitFor(9));
  std::vector<std::string> unsent = first.Stop();
  EXPECT_EQ(unsent, (std::vector<std::string>{"line 8", "line 9", "line 10", "line 11"}));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.sent.size(), 9u) << "nothing is tried after the connection closed";
    EXPECT_EQ(r.sent.back(), "refused line 8");
    r.sent.clear();
  }
  EXPECT_TRUE(first.Stop().empty()) << "handed on once";

  mc::Lane next(r.sink());
  const std::vector<std::string> carried = unsent;
  next.TakeOver(std::move(unsent));
  ASSERT_TRUE(next.Say("new line", 30s).ok());
  ASSERT_TRUE(next.Start().ok());
  ASSERT_TRUE(r.waitFor(carried.size() + 1));
  std::lock_guard lock(r.mu);
  std::vector<std::string> want;
  for (const std::string& l : carried) want.push_back("chat " + l);
  want.push_back("chat new line");
  EXPECT_EQ(r.sent, want);
}

// The lines left by a session wait 60 s for the next one; older ones are
// let go, and the group hears how many.
TEST(Leftover, LinesWaitSixtySecondsForTheNextSession) {
  const auto t0 = mc::Leftover::Clock::now();
  struct Case {
    const char* what;
    std::chrono::seconds takenAfter;
    std::vector<std::string> lines;
    size_t expired;
  } cases[] = {
      {"taken in time", 59s, {"a", "b", "c", "d"}, 0},
      {"the first session's lines too late", 60s, {"c", "d"}, 2},
      {"all too late", 80s, {}, 4},
  };
  ::utils::Scheduler timers;
  for (const Case& c : cases) {
    std::vector<size_t> told;
    auto l = mc::Leftover::New([&](size_t lost) { told.push_back(lost); }, timers);
    l->Keep({"a", "b"}, t0);
    l->Keep({"c", "d"}, t0 + 20s);  // a short session that sent nothing either
    mc::Leftover::Taken t = l->Take(t0 + c.takenAfter);
    EXPECT_EQ(t.lines, c.lines) << c.what;
    EXPECT_EQ(t.expired, c.expired) << c.what;
    EXPECT_EQ(told, c.expired ? std::vector<size_t>{c.expired} : std::vector<size_t>{}) << c.what;
    EXPECT_TRUE(l->Take(t0 + c.takenAfter).lines.empty()) << c.what;
  }
  EXPECT_EQ(mc::LeftoverNotice(2), "游戏服务器连接中断，有 2 行未发送");
}

// No session comes: the scheduler's timer lets the lines go when their time
// is up and tells once. Lines a session took leave their timer nothing.
TEST(Leftover, ATimerLetsGoWhatNoSessionTook) {
  ::utils::Scheduler timers;
  std::atomic<int> tookTold{0};
  auto took = mc::Leftover::New([&](size_t) { ++tookTold; }, timers, 50ms);
  took->Keep({"x"});
  EXPECT_EQ(took->Take().lines, std::vector<std::string>{"x"});

  std::promise<size_t> lost;
  auto left = mc::Leftover::New([&](size_t n) { lost.set_value(n); }, timers, 100ms);
  left->Keep({"a", "b"});
  auto told = lost.get_future();
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(told.get(), 2u);
  EXPECT_TRUE(left->Take().lines.empty());
  // The timers run in due order on one thread: the earlier one has run.
  EXPECT_EQ(tookTold, 0);
}

// Timers run on the lane's thread by due time; stopping forgets the rest.
TEST(Lane, TimersRunInDueOrder) {
  Recorder r;
  mc::Lane lane(r.sink());
  ASSERT_TRUE(lane.Start().ok());
  lane.After(60ms, [&] { r.add("third", 0); });
  lane.After(0ms, [&] { r.add("first", 0); });
  lane.After(30ms, [&] { r.add("second", 0); });
  lane.After(1h, [&] { r.add("never", 0); });
  ASSERT_TRUE(r.waitFor(3));
  lane.Stop();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.sent, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
