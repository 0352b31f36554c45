/*
 * Checks the bounded queue's contract: Push refuses at once when the queue is full or closed,
 * while Pull waits for an item and returns false only when the queue is closed and empty.
 * Single-threaded tests pin down order and draining, threaded ones the waking of a waiting
 * consumer and many senders sharing one queue.
 */
#include "net/queue/queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace net::queue {
namespace {

TEST(ChannelQueue, FullQueueRefusesAtOnceAndKeepsOrder) {
  ChannelQueue<int> q(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.Push(i)) << i;
  EXPECT_FALSE(q.Push(256));  // returns instead of waiting for room
  int v = -1;
  ASSERT_TRUE(q.Pull(v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(q.Push(1000));  // one slot again, at the end of the ring
  for (int want = 1; want < 256; ++want) {
    ASSERT_TRUE(q.Pull(v));
    ASSERT_EQ(v, want);
  }
  ASSERT_TRUE(q.Pull(v));
  EXPECT_EQ(v, 1000);
}

TEST(ChannelQueue, CloseDrainsThenReportsEnd) {
  ChannelQueue<std::string> q(4);
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  q.Close();
  EXPECT_FALSE(q.Push("c"));
  std::string v = "untouched";
  ASSERT_TRUE(q.Pull(v));
  EXPECT_EQ(v, "a");
  ASSERT_TRUE(q.Pull(v));
  EXPECT_EQ(v, "b");
  v = "untouched";
  EXPECT_FALSE(q.Pull(v));
  EXPECT_EQ(v, "untouched");
  EXPECT_FALSE(q.Pull(v));  // stays ended
}

TEST(ChannelQueue, PullWaitsForPushAndForClose) {
  ChannelQueue<int> q(2);
  std::atomic<int> got{0};
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    int v;
    while (q.Pull(v)) got += v;
    ended = true;
  });
  ASSERT_TRUE(q.Push(5));
  // The consumer is parked in Pull; Close must wake it once the queue is empty.
  while (got.load() != 5) std::this_thread::yield();
  // Having received the only item is not the end: until Close, the consumer stays in its loop.
  EXPECT_FALSE(ended.load());
  q.Close();
  consumer.join();
  EXPECT_TRUE(ended.load());
}

TEST(ChannelQueue, ConcurrentPushersLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4, kEach = 5000;
  ChannelQueue<std::pair<int, int>> q(256);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // A refused item is retried before the next is tried, which keeps each sender's numbers in
        // order.
        while (!q.Push({s, i})) {
          ++refused;
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  std::pair<int, int> v;
  // The count is tested before Pull because nobody closes this queue; one more Pull after the last
  // item would wait forever.
  while (received < kSenders * kEach && q.Pull(v)) {
    ASSERT_EQ(v.second, next[v.first]) << "sender " << v.first;
    ++next[v.first];
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kEach);
}

}  // namespace
}  // namespace net::queue
