#include "base/pool.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/go.h"

namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Tasks of one lane run one at a time in the order given, while a task
// holding up one lane does not hold up the others.
TEST(Pool, ALaneKeepsItsOrderAndOtherLanesRunAlongside) {
  const uint64_t slow = base::Pool::NewLane(), fast = base::Pool::NewLane();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowDone{false};
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> active{0}, maxActive{0};
  std::promise<void> all;
  // Declared last: its workers are joined before what the tasks use goes.
  base::Pool pool("t", 3);
  ASSERT_TRUE(pool.Start().ok());
  ASSERT_TRUE(pool.Submit([released, &slowDone] { released.wait_for(20s); slowDone = true; }, slow));

  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit(
        [&, i] {
          int a = ++active;
          int m = maxActive;
          while (a > m && !maxActive.compare_exchange_weak(m, a)) {}
          {
            std::lock_guard lock(mu);
            seen.push_back(i);
          }
          --active;
          if (i == kTasks - 1) all.set_value();
        },
        fast));
  }
  // The fast lane finishes while the slow lane is still held up.
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(slowDone);
  EXPECT_EQ(maxActive, 1);
  std::vector<int> want(kTasks);
  for (int i = 0; i < kTasks; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  release.set_value();
}

// A burst from many threads runs on the fixed workers: no thread is started
// per task, every task runs, and each submitting thread's tasks keep its order.
TEST(Pool, ABurstRunsOnTheFixedWorkersInEachSendersOrder) {
  constexpr int kSenders = 8, kPerSender = 250;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kSenders);
  std::atomic<size_t> maxThreads{0};
  std::atomic<int> left{kSenders * kPerSender};
  std::promise<void> done;
  base::Pool pool("t", 4);
  ASSERT_TRUE(pool.Start().ok());
  const size_t before = threadCount();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        EXPECT_TRUE(pool.Submit([&, s, i] {
          {
            std::lock_guard lock(mu);
            seen[s].push_back(i);
          }
          size_t n = threadCount(), m = maxThreads;
          while (n > m && !maxThreads.compare_exchange_weak(m, n)) {}
          if (--left == 0) done.set_value();
        }));
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  // The workers plus, at most, the sender threads still exiting.
  EXPECT_LE(maxThreads.load(), before + kSenders);
  EXPECT_EQ(threadCount(), before);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(seen[s].size(), size_t(kPerSender));
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(seen[s][i], i) << "sender " << s;
  }
}

TEST(Pool, RefusesBeyondItsBoundAndWithoutWorkers) {
  base::Pool idle("t", 1);
  EXPECT_FALSE(idle.Submit([] {}, 1)) << "a pool that was never started has no worker";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  base::Pool pool("t", 1);
  ASSERT_TRUE(pool.Start().ok());
  ASSERT_TRUE(pool.Submit([&] { started.set_value(); released.wait_for(20s); }, 1));
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  for (size_t i = 0; i < base::Pool::kMaxWaiting; ++i) ASSERT_TRUE(pool.Submit([] {}, 2 + i % 7));
  EXPECT_FALSE(pool.Submit([] {}, 1));
  EXPECT_EQ(pool.Waiting(), base::Pool::kMaxWaiting);
  release.set_value();
}

// Work that must not be lost is queued beyond the bound, and before any
// worker runs; all of it runs once workers are there.
TEST(Pool, WorkThatMustNotBeLostIsQueuedBeyondTheBound) {
  const size_t want = 1 + base::Pool::kMaxWaiting + 10;
  std::atomic<size_t> ran{0};
  std::promise<void> allRan;
  auto task = [&] {
    if (++ran == want) allRan.set_value();
  };
  base::Pool pool("t", 1);
  ASSERT_TRUE(pool.Submit(task, 1, base::Pool::WhenFull::kQueue)) << "no worker yet";
  EXPECT_FALSE(pool.Submit(task, 1)) << "refusable work still is refused";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.Start().ok());
  ASSERT_TRUE(pool.Submit([&] { started.set_value(); released.wait_for(20s); }, 2));
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  for (size_t i = 0; i < base::Pool::kMaxWaiting; ++i) ASSERT_TRUE(pool.Submit(task, 3 + i % 7));
  EXPECT_FALSE(pool.Submit(task, 1));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit(task, 1, base::Pool::WhenFull::kQueue));
  release.set_value();
  EXPECT_EQ(allRan.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran.load(), want);
}

// A thread that queued a task that never ends (a poller's loop) takes a
// fresh lane, and what it queues next runs at once.
TEST(Pool, ARenewedLaneDoesNotWaitBehindALongTask) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ran;
  std::thread t([&] {
    base::go([released] { released.wait_for(20s); });
    base::Pool::RenewCallerLane();
    base::go([&] { ran.set_value(); });
  });
  t.join();
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

}  // namespace
