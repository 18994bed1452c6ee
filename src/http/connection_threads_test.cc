// ctest-label: threads
#include "http/connection_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/fd.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: the thread serves one end, the test reads
// the other.
struct SocketPair {
  UniqueFd served;
  UniqueFd client;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    served = UniqueFd(fds[0]);
    client = UniqueFd(fds[1]);
    timeval timeout{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // What the thread sent before closing its end: "" when it closed at once.
  std::string answer() const {
    std::string got;
    char buf[16];
    ssize_t n;
    while ((n = ::recv(client.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
};

// Connections that all wait until `count` of them run at once: only
// threads of their own can get there.
TEST(ConnectionThreads, EveryConnectionRunsOnAThreadOfItsOwn) {
  constexpr int kConnections = 50;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  ConnectionThreads threads([&](UniqueFd fd) {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    const bool all = changed.wait_for(lock, 10s, [&] { return running == kConnections; });
    (void)!::write(fd.get(), all ? "x" : "-", 1);
  });
  std::vector<SocketPair> pairs(kConnections);
  for (SocketPair& pair : pairs) ASSERT_TRUE(threads.start(std::move(pair.served)));
  for (SocketPair& pair : pairs) EXPECT_EQ(pair.answer(), "x");
  EXPECT_TRUE(threads.wait_until_done(10s));
  EXPECT_EQ(threads.live(), 0u);
}

// The stop waits for threads alive, up to its bound.
TEST(ConnectionThreads, WaitUntilDoneWaitsForTheThreadsAliveWithinItsBound) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  ConnectionThreads threads([&](UniqueFd) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  });
  SocketPair pair;
  ASSERT_TRUE(threads.start(std::move(pair.served)));
  EXPECT_EQ(threads.live(), 1u);
  EXPECT_FALSE(threads.wait_until_done(20ms));
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_TRUE(threads.wait_until_done(10s));
  EXPECT_EQ(threads.live(), 0u);
}

// A connection no thread can be started for is closed unanswered, and the
// next one is served.
TEST(ConnectionThreads, AConnectionWithoutAThreadIsClosed) {
  std::atomic<bool> may{false};
  ConnectionThreads threads([](UniqueFd fd) { (void)!::write(fd.get(), "x", 1); }, [&] { return may.load(); });
  SocketPair refused;
  EXPECT_FALSE(threads.start(std::move(refused.served)));
  EXPECT_EQ(refused.answer(), "");
  EXPECT_EQ(threads.live(), 0u);
  may = true;
  SocketPair next;
  ASSERT_TRUE(threads.start(std::move(next.served)));
  EXPECT_EQ(next.answer(), "x");
}

// What a connection throws ends that connection alone.
TEST(ConnectionThreads, AnExceptionEndsOnlyItsConnection) {
  ConnectionThreads threads([](UniqueFd fd) {
    (void)!::write(fd.get(), "x", 1);
    throw std::runtime_error("fault");
  });
  for (int i = 0; i < 2; ++i) {
    SocketPair pair;
    ASSERT_TRUE(threads.start(std::move(pair.served)));
    EXPECT_EQ(pair.answer(), "x");  // and closed
  }
  EXPECT_TRUE(threads.wait_until_done(10s));
}

// Small stacks, so that the C library's cache of ended threads' stacks
// holds many (see connection_threads.cc).
TEST(ConnectionThreads, ThreadsHaveASmallStack) {
  std::atomic<std::size_t> stack{0};
  ConnectionThreads threads([&](UniqueFd) {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    stack = size;
  });
  SocketPair pair;
  ASSERT_TRUE(threads.start(std::move(pair.served)));
  ASSERT_TRUE(threads.wait_until_done(10s));
  EXPECT_GT(stack.load(), 0u);
  EXPECT_LE(stack.load(), std::size_t{4} << 20);
}

}  // namespace
}  // namespace brimvale
