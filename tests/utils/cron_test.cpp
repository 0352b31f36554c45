#include "utils/cron.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = utils::Scheduler::Clock;

// What the runs of a job saw; shared with the timer thread, which may
// outlive the test body.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;

  void begin() {
    std::lock_guard lock(mu);
    starts.push_back(Clock::now());
    cv.notify_all();
  }
  // Waits until `n` runs have started (or a generous deadline passes).
  bool waitFor(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return starts.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
};

utils::Scheduler::Job recorder(const std::shared_ptr<Runs>& runs, std::chrono::milliseconds busy) {
  return [runs, busy] {
    runs->begin();
    std::this_thread::sleep_for(busy);
  };
}

// Each run is due one period after the previous due time, however long the
// runs take: a job busy for 60% of its period does not drift.
TEST(Scheduler, FirstRunAtOnceThenRunsKeepTheirPhase) {
  constexpr auto period = 500ms;
  auto runs = std::make_shared<Runs>();
  utils::Scheduler s;
  ASSERT_TRUE(s.Every(period, recorder(runs, 300ms)));
  auto t0 = Clock::now();
  s.StartAsync();
  ASSERT_TRUE(runs->waitFor(6));
  std::lock_guard lock(runs->mu);
  for (size_t k = 0; k < 6; ++k) {
    auto offset = runs->starts[k] - t0;
    EXPECT_GE(offset, k * period) << "run " << k;
    EXPECT_LT(offset, k * period + period / 2) << "run " << k;
  }
}

TEST(Scheduler, JobsStartWithTheSchedulerOrAtOnceWhenItRuns) {
  auto before = std::make_shared<Runs>();
  auto after = std::make_shared<Runs>();
  utils::Scheduler s;
  EXPECT_FALSE(s.Every(0ms, [] {}));
  EXPECT_FALSE(s.Every(-1s, [] {}));
  ASSERT_TRUE(s.Every(1h, recorder(before, 0ms)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(before->count(), 0u);
  EXPECT_FALSE(s.running());

  s.StartAsync();
  s.StartAsync();  // already running: nothing more
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(before->waitFor(1));

  // Registered while running: its first run does not wait for anything.
  ASSERT_TRUE(s.Every(1h, recorder(after, 0ms)));
  ASSERT_TRUE(after->waitFor(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(before->count(), 1u);
  EXPECT_EQ(after->count(), 1u);
}

}  // namespace

// A one-shot timer fires once, after its delay, on a scheduler whose
// interval jobs have not been started; those stay idle until the start.
TEST(Scheduler, AfterRunsOnceWithoutStartingIntervalJobs) {
  auto timer = std::make_shared<Runs>();
  auto job = std::make_shared<Runs>();
  utils::Scheduler s;
  ASSERT_TRUE(s.Every(50ms, recorder(job, 0ms)));
  auto asked = Clock::now();
  s.After(200ms, recorder(timer, 0ms));
  ASSERT_TRUE(timer->waitFor(1));
  {
    std::lock_guard lock(timer->mu);
    EXPECT_GE(timer->starts.front() - asked, 200ms);
  }
  EXPECT_EQ(job->count(), 0u) << "interval jobs wait for StartAsync";
  EXPECT_FALSE(s.running());
  s.StartAsync();
  ASSERT_TRUE(job->waitFor(2));
  EXPECT_EQ(timer->count(), 1u) << "a one-shot timer fires once";
}

// A timer set while the scheduler sleeps towards a later due time (an
// hourly job) fires at its own time, not at that later one.
TEST(Scheduler, AfterWakesASchedulerWaitingForALaterJob) {
  auto job = std::make_shared<Runs>();
  auto timer = std::make_shared<Runs>();
  utils::Scheduler s;
  ASSERT_TRUE(s.Every(1h, recorder(job, 0ms)));
  s.StartAsync();
  ASSERT_TRUE(job->waitFor(1));
  s.After(100ms, recorder(timer, 0ms));
  EXPECT_TRUE(timer->waitFor(1, 5s)) << "the timer waited for the hourly job";
}
