/*
 * Exercises the connection threads with plain integers in place of descriptors, as the serving
 * functions here do no input or output on them. Gate holds jobs on their threads so that a test
 * can observe how many run together, then lets them finish. Thread counts are polled through
 * eventually, since they change on other threads shortly after a job ends.
 */
#include "main/connection_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released, noting which thread ran them.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int finished = 0;
  std::set<pthread_t> threads;

  // Once open is set, later jobs pass straight through, so the second round of connections needs
  // no further release.
  void serve(int) {
    std::unique_lock lock(mutex);
    threads.insert(pthread_self());
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    ++finished;
    changed.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, pred);
  }
};

// Polls every millisecond for up to 10 s, so a condition that is not met fails the test and does
// not hang it. The last call catches a change made during the final sleep.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(ConnectionThreads, EveryConnectionRunsAtOnceAndFinishedThreadsAreReused) {
  // Declared before the threads, so it is destroyed after them and outlives the jobs that use it.
  Gate gate;
  ConnectionThreads threads([&](int fd) { gate.serve(fd); }, {.idle_keep = 10s});
  constexpr int kConnections = 40;
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(threads.start(i));
  // No connection waits for another: all run together.
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == kConnections; }));
  EXPECT_EQ(threads.live_threads(), static_cast<std::size_t>(kConnections));
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  ASSERT_TRUE(eventually([&] { return threads.idle_threads() == static_cast<std::size_t>(kConnections); }));

  // The next connections go to the idle threads.
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(threads.start(100 + i));
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == 2 * kConnections; }));
  EXPECT_EQ(threads.live_threads(), static_cast<std::size_t>(kConnections));
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.threads.size(), static_cast<std::size_t>(kConnections));
}

TEST(ConnectionThreads, IdleThreadsEndAfterTheirWaitAndFailuresDoNotStopThem) {
  std::atomic<int> served{0};
  ConnectionThreads threads(
      [&](int fd) {
        // Counted before the throw, so the failing connection 1 is still among the five awaited
        // below.
        ++served;
        if (fd == 1) throw std::runtime_error("connection failed");
      },
      {.idle_keep = 20ms, .max_idle = 2});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.start(i));
  ASSERT_TRUE(eventually([&] { return served == 5 && threads.live_threads() == 0; }));
  ASSERT_TRUE(threads.start(7));
  ASSERT_TRUE(eventually([&] { return served == 6; }));
}

TEST(ConnectionThreads, ThreadsHaveTheSmallStack) {
  // Zero means that no size has been reported yet. The upper check leaves less than 64 KiB of
  // slack: for a 256 KiB stack, sizes from 256 KiB to just under 320 KiB pass.
  std::atomic<std::size_t> stack{0};
  {
    ConnectionThreads threads(
        [&](int) {
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          std::size_t size = 0;
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
          stack = size;
        },
        {.idle_keep = 1ms});
    ASSERT_TRUE(threads.start(0));
    ASSERT_TRUE(eventually([&] { return stack.load() != 0; }));
  }
  EXPECT_GE(stack.load(), kConnectionStackBytes);
  EXPECT_LT(stack.load(), kConnectionStackBytes + (64u << 10));
}

}  // namespace
}  // namespace brimvale
