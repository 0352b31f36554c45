#include "services/mc/lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Jobs run one after the other in the order given, on a thread of their own.
TEST(Lookups, JobsRunInOrderOffTheCallersThread) {
  services::mc::Lookups l;
  ASSERT_TRUE(l.Start().ok());
  std::vector<int> order;
  std::promise<std::thread::id> where;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.Run([&order, i] { order.push_back(i); }));
  ASSERT_TRUE(l.Run([&] { where.set_value(std::this_thread::get_id()); }));
  auto ran = where.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran.get() != std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A job waits for the store; stopping does not wait for it, drops the jobs
// behind it at once, and refuses new ones. The job finishes on its own.
TEST(Lookups, StopNeitherWaitsForTheJobUnderWayNorKeepsTheRest) {
  auto l = std::make_unique<services::mc::Lookups>();
  ASSERT_TRUE(l->Start().ok());
  std::promise<void> started, release, finished;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(l->Run([&, released] {
    started.set_value();
    released.wait();
    finished.set_value();
  }));
  auto behind = std::make_shared<int>(0);
  ASSERT_TRUE(l->Run([behind] { ++*behind; }));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  // On another thread, so that a stop that waited would show as not done.
  auto stopped = std::async(std::launch::async, [&] {
    l->Stop();
    l.reset();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the job under way";
  EXPECT_EQ(behind.use_count(), 1) << "the job behind was kept";
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*behind, 0);

  services::mc::Lookups stoppedFirst;
  stoppedFirst.Stop();
  EXPECT_FALSE(stoppedFirst.Run([] {}));
}

}  // namespace
