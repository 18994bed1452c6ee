// ctest-label: threads
#include "main/main_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/loopback_address.h"
#include "platform/stop_signals.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// A non-blocking loopback listener, clients that connect to it, and the
// main loop on a thread of its own with the stop signals on a signalfd.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr = loopback_address(0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 128), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  void TearDown() override {
    if (loop_.joinable()) {
      stop();
      loop_.join();
    }
  }

  // Runs the loop until a stop signal or until `end_on_tick` says so.
  void run(ConnectionThreads& threads, std::function<bool()> end_on_tick = [] { return false; }) {
    loop_ = std::thread([this, &threads, end_on_tick = std::move(end_on_tick)] {
      Result<UniqueFd> stop_fd = take_stop_signals();
      ASSERT_TRUE(stop_fd);
      {
        std::lock_guard lock(mutex_);
        loopThread_ = ::pthread_self();
        started_ = true;
      }
      started_changed_.notify_all();
      end_ = run_main_loop(listener_.get(), threads, stop_fd->get(), end_on_tick);
    });
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(started_changed_.wait_for(lock, 10s, [&] { return started_; }));
  }
  void stop() {
    std::lock_guard lock(mutex_);
    ::pthread_kill(loopThread_, SIGTERM);
  }

  // A connected client that waits at most 10 s for an answer.
  UniqueFd connect_client() const {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback_address(port_);
    timeval timeout{10, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return c;
  }
  static std::string answer(const UniqueFd& client) {
    char byte = 0;
    const ssize_t n = ::recv(client.get(), &byte, 1, 0);
    return n == 1 ? std::string(1, byte) : std::string();
  }

  UniqueFd listener_;
  unsigned short port_ = 0;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable started_changed_;
  bool started_ = false;
  pthread_t loopThread_{};
  LoopEnd end_ = LoopEnd::Tick;
};

void answer_x(UniqueFd fd) { (void)!::write(fd.get(), "x", 1); }

// Connections queued before the loop looks, and a run of them while it
// serves: each one is answered.
TEST_F(MainLoopTest, EveryConnectionIsServed) {
  ConnectionThreads threads(answer_x);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(connect_client());
  run(threads);
  for (int i = 0; i < 500; ++i) clients.push_back(connect_client());
  int answered = 0;
  for (const UniqueFd& c : clients) answered += answer(c) == "x" ? 1 : 0;
  EXPECT_EQ(answered, 600);
}

// No thread for a connection: it is closed unanswered, and once threads
// can be started again serving goes on.
TEST_F(MainLoopTest, AConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  std::atomic<int> starts_left{0};
  ConnectionThreads threads(answer_x, [&] { return starts_left.fetch_sub(1) > 0; });
  run(threads);
  UniqueFd refused = connect_client();
  EXPECT_EQ(answer(refused), "");
  starts_left = 1000;
  UniqueFd next = connect_client();
  EXPECT_EQ(answer(next), "x");
}

// A stop signal ends the loop while a connection is being served: that one
// finishes, and a later connection is not accepted.
TEST_F(MainLoopTest, AStopEndsTheLoopAndTheServedConnectionFinishes) {
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool open = false;
  ConnectionThreads threads([&](UniqueFd fd) {
    std::unique_lock lock(mutex);
    serving = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    answer_x(std::move(fd));
  });
  run(threads);
  UniqueFd served = connect_client();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return serving; }));
  }
  stop();
  loop_.join();
  EXPECT_EQ(end_, LoopEnd::StopSignal);
  UniqueFd later = connect_client();  // waits in the listen queue
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_EQ(answer(served), "x");
  EXPECT_TRUE(threads.wait_until_done(10s));
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  UniqueFd queued(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  EXPECT_TRUE(queued) << "the later connection was left in the queue";
}

// The tick runs while the loop waits on the listener, and its answer ends
// the loop.
TEST_F(MainLoopTest, TheTickRunsAndEndsTheLoop) {
  ConnectionThreads threads(answer_x);
  std::atomic<int> ticks{0};
  run(threads, [&] { return ++ticks == 2; });
  loop_.join();
  EXPECT_EQ(end_, LoopEnd::Tick);
  EXPECT_EQ(ticks.load(), 2);
}

// The slice the kernel keeps for the calling thread, or 0.
std::uint64_t own_time_slice() {
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0 ? attr.runtime : 0;
}

// So that on a busy machine a connection is served when its thread starts,
// not after the running thread's slice.
TEST_F(MainLoopTest, ConnectionThreadsRunInShortTimeSlices) {
  std::atomic<std::uint64_t> slice{1};  // 1 until a connection was served
  ConnectionThreads threads([&](UniqueFd fd) {
    slice = own_time_slice();
    answer_x(std::move(fd));
  });
  run(threads);
  UniqueFd client = connect_client();
  EXPECT_EQ(answer(client), "x");
  if (slice.load() == 0) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  EXPECT_EQ(slice.load(), static_cast<std::uint64_t>(kShortTimeSlice.count()));
}

}  // namespace
}  // namespace brimvale
