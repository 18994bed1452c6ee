// ctest-label: threads
#include "main/stop_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Workers that behave as the tool workers do: they hold an operation unit
// and their record, look at the cancel flag every few milliseconds, and on
// cancellation "remove their output" and return the unit as their last act.
class StopDrainTest : public ::testing::Test {
 protected:
  ~StopDrainTest() override {
    for (std::thread& t : workers_) t.join();
  }

  // A worker whose unit was taken before the drain began; it creates its
  // task after `delay` (a call admitted before shuttingDown was set).
  void start_worker(std::atomic<bool>& output_removed, std::chrono::milliseconds delay = 0ms) {
    auto unit = OperationUnit::begin(lifecycle_, false);
    ASSERT_TRUE(unit);
    workers_.emplace_back([this, &output_removed, delay, u = std::move(*unit)]() mutable {
      std::this_thread::sleep_for(delay);
      auto task = tasks_.create_task();
      if (!task) return;
      const auto give_up = Clock::now() + 10s;
      while (!task->record->cancel_requested() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
      output_removed = true;
      task->record->mark_cancelled();
      task->record.reset();
      u.reset();
    });
  }

  Lifecycle lifecycle_;
  TaskRegistry tasks_;
  std::vector<std::thread> workers_;
};

TEST_F(StopDrainTest, CancelsEveryTaskAndWaitsForItsWorker) {
  std::atomic<bool> early{false}, late{false};
  start_worker(early);
  start_worker(late, 60ms);
  EXPECT_TRUE(drain_for_stop(lifecycle_, tasks_, 5s));
  EXPECT_TRUE(early);
  EXPECT_TRUE(late) << "a task created during the wait is cancelled too";
  EXPECT_EQ(lifecycle_.state()->active, 0u);
  EXPECT_TRUE(lifecycle_.state()->shuttingDown);
  EXPECT_EQ(lifecycle_.begin_operation(true).error().code, "update_busy");
}

TEST_F(StopDrainTest, AnOperationThatDoesNotEndHoldsItOnlyForTheBound) {
  ASSERT_TRUE(lifecycle_.begin_operation(false));  // a long bridge call, say
  const auto start = Clock::now();
  EXPECT_FALSE(drain_for_stop(lifecycle_, tasks_, 150ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST_F(StopDrainTest, NothingRunningEndsAtOnce) {
  const auto start = Clock::now();
  EXPECT_TRUE(drain_for_stop(lifecycle_, tasks_, 5s));
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace brimvale
