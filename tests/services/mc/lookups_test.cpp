#include "services/mc/lookups.h"

#include <gtest/gtest.h>

#include "support/temp_store.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using DB = utils::database::DB;

// Jobs run one after the other in the order given, on a thread of their own,
// each on the store the lookups were made with.
TEST(Lookups, JobsRunInOrderOffTheCallersThreadOnTheirStore) {
  support::TempStore store("lookups");
  std::shared_ptr<DB> owned = store.handle();
  const DB* given = owned.get();
  services::mc::Lookups l(std::move(owned));
  ASSERT_TRUE(l.Start().ok());
  std::vector<int> order;
  std::promise<std::pair<std::thread::id, const DB*>> where;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.Run([&order, i](DB&) { order.push_back(i); }));
  ASSERT_TRUE(l.Run([&](DB& db) { where.set_value({std::this_thread::get_id(), &db}); }));
  auto ran = where.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  auto [thread, db] = ran.get();
  EXPECT_TRUE(thread != std::this_thread::get_id());
  EXPECT_EQ(db, given);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A job waits for the store; stopping does not wait for it, drops the jobs
// behind it at once, and refuses new ones. The job finishes on its own.
TEST(Lookups, StopNeitherWaitsForTheJobUnderWayNorKeepsTheRest) {
  support::TempStore store("stop");
  auto l = std::make_unique<services::mc::Lookups>(store.handle());
  ASSERT_TRUE(l->Start().ok());
  std::promise<void> started, release, finished;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(l->Run([&, released](DB&) {
    started.set_value();
    released.wait();
    finished.set_value();
  }));
  auto behind = std::make_shared<int>(0);
  ASSERT_TRUE(l->Run([behind](DB&) { ++*behind; }));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  // On another thread, so that a stop that waited would show as not done.
  auto stopped = std::async(std::launch::async, [&] {
    l->Stop();
    l.reset();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the job under way";
  // The job under way still reads the store after its lookups are gone.
  EXPECT_GT(store.handle().use_count(), 1) << "the thread let go of the store its job reads";
  EXPECT_EQ(behind.use_count(), 1) << "the job behind was kept";
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*behind, 0);

  services::mc::Lookups stoppedFirst(store.handle());
  stoppedFirst.Stop();
  EXPECT_FALSE(stoppedFirst.Run([](DB&) {}));
}

}  // namespace
