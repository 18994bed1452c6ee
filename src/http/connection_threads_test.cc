#include "http/connection_threads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/loopback_address.h"
#include "platform/time_slice.h"
#include "support/short_time_slices.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// A non-blocking loopback listener and clients that connect to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = loopback_address(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  unsigned short port() const { return port_; }
  // A client socket connected to `port` that waits at most 10 s for an
  // answer, or -1.
  static int dial(unsigned short port) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_address(port);
    timeval timeout{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }
  // A connected client socket (closed with the listener).
  int connect_client() {
    int c = dial(port_);
    EXPECT_GE(c, 0);
    clients_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> clients_;
};

// Connections that hold their thread until released, noting which thread
// ran them.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int finished = 0;
  std::set<pthread_t> threads;

  void serve(UniqueFd fd) {
    std::unique_lock lock(mutex);
    threads.insert(pthread_self());
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    ++finished;
    fd.reset();
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, pred);
  }
};

template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// One thread is kept ready, so that the threads can be counted: with two,
// both may take in part of a burst and stay on the listener.
TEST(ConnectionThreads, EveryConnectionRunsAtOnceAndFinishedThreadsAreReused) {
  Listener listener;
  Gate gate;
  ConnectionThreads threads([&](UniqueFd fd) { gate.serve(std::move(fd)); }, {.idleKeep = 10s, .minIdle = 1});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  constexpr int kConnections = 40;
  for (int i = 0; i < kConnections; ++i) listener.connect_client();
  // No connection waits for another: all run together, and one more
  // thread waits for the next connection.
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == kConnections; }));
  EXPECT_EQ(threads.live_threads(), static_cast<std::size_t>(kConnections + 1));
  gate.release();
  ASSERT_TRUE(eventually([&] { return threads.idle_threads() == static_cast<std::size_t>(kConnections + 1); }));

  // Later connections go to the threads that are there.
  for (int i = 0; i < kConnections; ++i) listener.connect_client();
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == 2 * kConnections; }));
  EXPECT_EQ(threads.live_threads(), static_cast<std::size_t>(kConnections + 1));
  std::lock_guard lock(gate.mutex);
  EXPECT_LE(gate.threads.size(), static_cast<std::size_t>(kConnections + 1));
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// What the serving thread was told of its connection's ends, beside what
// the socket itself says.
struct SeenEnds {
  std::mutex mutex;
  std::vector<std::string> wrong;
  int served = 0;
  int known = 0;

  void serve(UniqueFd fd, const ConnectionEnds& ends) {
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len);
    (void)::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len);
    std::lock_guard lock(mutex);
    ++served;
    if (!ends.known) return;
    ++known;
    if (!same_address(ends.local, local)) wrong.push_back("local end");
    if (!same_address(ends.peer, peer)) wrong.push_back("peer end");
  }
};

// Every connection, whether served by the thread that accepted it or taken
// in with a burst, comes with the ends the socket itself names.
TEST(ConnectionThreads, EachConnectionComesWithItsEnds) {
  Listener listener;
  SeenEnds seen;
  ConnectionThreads threads([&](UniqueFd fd, const ConnectionEnds& ends) { seen.serve(std::move(fd), ends); },
                            {.idleKeep = 10s, .minIdle = 1});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  constexpr int kConnections = 30;
  for (int i = 0; i < kConnections; ++i) listener.connect_client();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mutex);
    return seen.served == kConnections;
  }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.known, kConnections);
  EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.front();
}

// A listener on 0.0.0.0 does not fix the own end of its connections: the
// ends are left for the socket to tell.
TEST(ConnectionThreads, ListenerOnEveryAddressLeavesTheEndsUnknown) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof any;
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(fd.get(), 16), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  SeenEnds seen;
  ConnectionThreads threads([&](UniqueFd conn, const ConnectionEnds& ends) { seen.serve(std::move(conn), ends); },
                            {.idleKeep = 10s, .minIdle = 1});
  ASSERT_TRUE(threads.serve_listener(fd.get()));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback_address(ntohs(any.sin_port));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mutex);
    return seen.served == 1;
  }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.known, 0);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

// A burst of connections leaves many idle threads behind; they must not hold
// descriptors, or a helper near its open-files limit has none left for files.
TEST(ConnectionThreads, ThreadsHoldNoDescriptorsOfTheirOwn) {
  Listener listener;
  Gate gate;
  ConnectionThreads threads([&](UniqueFd fd) { gate.serve(std::move(fd)); }, {.idleKeep = 10s, .minIdle = 1});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  const std::size_t before = open_descriptors();
  constexpr std::size_t kConnections = 40;
  for (std::size_t i = 0; i < kConnections; ++i) listener.connect_client();
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == static_cast<int>(kConnections); }));
  // The clients' ends and the accepted ends, nothing more.
  EXPECT_EQ(open_descriptors(), before + 2 * kConnections);
  gate.release();
  ASSERT_TRUE(eventually([&] { return threads.idle_threads() == kConnections + 1; }));
  EXPECT_EQ(open_descriptors(), before + kConnections);
}

TEST(ConnectionThreads, IdleThreadsEndAfterTheirWaitAndFailuresDoNotStopServing) {
  Listener listener;
  std::atomic<int> served{0};
  ConnectionThreads threads(
      [&](UniqueFd fd) {
        ++served;
        fd.reset();
        throw std::runtime_error("connection failed");
      },
      {.idleKeep = 20ms, .maxIdle = 2, .minIdle = 1});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  for (int i = 0; i < 5; ++i) listener.connect_client();
  // Only the thread waiting on the listener stays.
  ASSERT_TRUE(eventually([&] { return served == 5 && threads.live_threads() == 1; }));
  listener.connect_client();
  ASSERT_TRUE(eventually([&] { return served == 6; }));
}

// However long they wait, min_idle threads stay ready (and are there from
// the start), and a burst's threads end once their wait is over.
TEST(ConnectionThreads, AFewIdleThreadsStayReady) {
  for (std::size_t min_idle : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(min_idle);
    Listener listener;
    Gate gate;
    ConnectionThreads threads([&](UniqueFd fd) { gate.serve(std::move(fd)); },
                              {.idleKeep = 20ms, .minIdle = min_idle});
    ASSERT_TRUE(threads.serve_listener(listener.fd()));
    ASSERT_TRUE(eventually([&] { return threads.live_threads() == min_idle; }));
    constexpr int kConnections = 10;
    for (int i = 0; i < kConnections; ++i) listener.connect_client();
    ASSERT_TRUE(gate.wait_for([&] { return gate.running == kConnections; }));
    gate.release();
    ASSERT_TRUE(gate.wait_for([&] { return gate.finished == kConnections; }));
    ASSERT_TRUE(eventually([&] { return threads.live_threads() == min_idle; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(threads.live_threads(), min_idle);
    EXPECT_EQ(threads.idle_threads(), min_idle);
  }
}

// Connections queued past the listen backlog while every thread is busy:
// each one still gets a thread of its own (none waits for another to end),
// and each is answered.
TEST(ConnectionThreads, ABurstPastTheBacklogGetsAThreadPerConnection) {
  Listener listener;
  Gate gate;
  ConnectionThreads threads(
      [&](UniqueFd fd) {
        (void)!::write(fd.get(), "x", 1);
        gate.serve(std::move(fd));
      },
      {.idleKeep = 10s, .minIdle = 1});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  constexpr int kConnections = 400;  // past the backlog of 128
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(listener.connect_client());
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == kConnections; }));
  // One thread per connection and one more on the listener.
  EXPECT_EQ(threads.live_threads(), static_cast<std::size_t>(kConnections + 1));
  EXPECT_EQ(threads.idle_threads(), 1u);
  gate.release();
  int answered = 0;
  for (int c : clients) {
    char byte = 0;
    answered += ::recv(c, &byte, 1, 0) == 1 && byte == 'x' ? 1 : 0;
  }
  EXPECT_EQ(answered, kConnections);
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == kConnections; }));
}

// A steady stream of connections through a burst and after it: once the
// burst's threads are done they serve the stream, and its connections no
// longer wait for threads to be started.
TEST(ConnectionThreads, AfterABurstIdleThreadsServeTheNextConnections) {
  Listener listener;
  Gate gate;
  constexpr int kBurst = 40;
  std::atomic<int> served{0};
  std::atomic<int> starts{0};
  ConnectionThreads threads(
      [&](UniqueFd fd) {
        (void)!::write(fd.get(), "x", 1);
        // The first connections are the burst, held until all of it runs.
        if (served.fetch_add(1) < kBurst) gate.serve(std::move(fd));
      },
      {.idleKeep = 10s, .mayStart = [&] {
         ++starts;
         return true;
       }});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  auto answered = [](int c) {
    char byte = 0;
    return ::recv(c, &byte, 1, 0) == 1 && byte == 'x';
  };
  std::vector<int> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(listener.connect_client());
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == kBurst; }));

  // Connections one after another, each closed once answered, from a few
  // clients at once so that the stream has no pause.
  std::atomic<bool> streaming{true};
  std::atomic<int> streamed{0};
  std::atomic<bool> stream_ok{true};
  auto stream_from_one_client = [&] {
    while (streaming) {
      const int c = Listener::dial(listener.port());
      if (c < 0 || !answered(c)) stream_ok = false;
      if (c >= 0) ::close(c);
      ++streamed;
    }
  };
  std::vector<std::thread> stream;
  for (int i = 0; i < 3; ++i) stream.emplace_back(stream_from_one_client);
  std::this_thread::sleep_for(5ms);
  gate.release();
  for (int c : burst) EXPECT_TRUE(answered(c));
  EXPECT_TRUE(gate.wait_for([&] { return gate.finished == kBurst; }));
  const int starts_before = starts;
  const int streamed_before = streamed;
  std::this_thread::sleep_for(50ms);
  const int started = starts - starts_before;
  const int stream_connections = streamed - streamed_before;
  streaming = false;
  for (std::thread& client : stream) client.join();
  EXPECT_TRUE(stream_ok);
  ASSERT_GT(stream_connections, 20);
  EXPECT_LT(started, stream_connections / 2) << started << " threads started for " << stream_connections << " connections";
}

// Connections queued before serving starts and right after it, while the
// first threads are still starting: each is served at once, never left
// pending until some idle wait runs out.
TEST(ConnectionThreads, ConnectionsAtTheStartAreServed) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Listener listener;
    ConnectionThreads threads([](UniqueFd fd) { (void)!::write(fd.get(), "x", 1); }, {.idleKeep = 60s});
    int early = listener.connect_client();
    ASSERT_TRUE(threads.serve_listener(listener.fd()));
    int late = listener.connect_client();
    for (int c : {early, late}) {
      char byte = 0;
      ASSERT_EQ(::recv(c, &byte, 1, 0), 1);  // 10 s at most
    }
  }
}

// Threads that answer "x" and then hold their connection in the gate, and
// that may start only as many threads as starts_left allows.
class LimitedStarts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(threads.serve_listener(listener.fd())); }

  Listener listener;
  Gate gate;
  std::atomic<int> starts_left{1000};
  ConnectionThreads threads{[this](UniqueFd fd) {
                              (void)!::write(fd.get(), "x", 1);
                              gate.serve(std::move(fd));
                            },
                            {.idleKeep = 10s, .minIdle = 1, .mayStart = [this] {
                               return starts_left.fetch_sub(1) > 0;
                             }}};
};

// When only some of a burst's threads can be started, the connections left
// without one are closed unanswered, those with one are served, and the
// helper serves on once threads can be started again.
TEST_F(LimitedStarts, ConnectionsWithoutAThreadInABurstAreClosed) {
  // Queue a burst before the only thread can take any of it: hold the
  // thread's first connection until the rest are queued.
  starts_left = 1;
  int first = listener.connect_client();
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == 1; }));
  starts_left = 3;
  constexpr int kBurst = 20;
  std::vector<int> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(listener.connect_client());
  int answered = 0;
  int closed = 0;
  for (int c : burst) {
    char byte = 0;
    ssize_t n = ::recv(c, &byte, 1, 0);
    answered += n == 1 ? 1 : 0;
    closed += n == 0 ? 1 : 0;
  }
  EXPECT_EQ(answered + closed, kBurst);
  EXPECT_GE(answered, 1);
  EXPECT_GE(closed, 1);
  starts_left = 1000;
  gate.release();
  char byte = 0;
  EXPECT_EQ(::recv(first, &byte, 1, 0), 1);
  int later = listener.connect_client();
  EXPECT_EQ(::recv(later, &byte, 1, 0), 1);
}

TEST(ConnectionThreads, AConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  Listener listener;
  std::atomic<int> starts_left{1};
  std::atomic<int> served{0};
  ConnectionThreads threads(
      [&](UniqueFd fd) {
        ++served;
        (void)!::write(fd.get(), "x", 1);
      },
      {.minIdle = 1, .mayStart = [&] { return starts_left.fetch_sub(1) > 0; }});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  // The only thread accepts, cannot start another to wait on the listener
  // and closes the connection unanswered.
  int refused = listener.connect_client();
  char c = 0;
  EXPECT_EQ(::recv(refused, &c, 1, 0), 0);
  EXPECT_EQ(served.load(), 0);
  // Once threads can be started again serving goes on.
  starts_left = 100;
  int next = listener.connect_client();
  EXPECT_EQ(::recv(next, &c, 1, 0), 1);
  EXPECT_EQ(served.load(), 1);
}

// Threads told to stop accepting while one connection is held in serving.
class StoppedWhileServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(threads.serve_listener(listener.fd()));
    listener.connect_client();
    ASSERT_TRUE(gate.wait_for([&] { return gate.running == 1; }));
    threads.stop_accepting();
    // Only the serving thread stays, for its connection.
    ASSERT_TRUE(eventually([&] { return threads.live_threads() == 1 && threads.idle_threads() == 0; }));
  }

  Listener listener;
  Gate gate;
  ConnectionThreads threads{[this](UniqueFd fd) { gate.serve(std::move(fd)); }, {.idleKeep = 10s}};
};

// Out of threads while connections keep coming: once threads are free
// again, each connection is served by one of them, though no new thread
// can be started (the thread that took in the burst must not go on
// closing every connection that arrives while it waits to retry).
TEST_F(LimitedStarts, OutOfThreadsFreeThreadsServeTheNextConnections) {
  constexpr int kHeld = 3;
  for (int i = 0; i < kHeld; ++i) listener.connect_client();
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == kHeld; }));
  ASSERT_TRUE(eventually([&] { return threads.idle_threads() >= 1; }));
  starts_left = 0;
  // Taken in by the only waiting thread, which can start no thread for it.
  listener.connect_client();
  std::this_thread::sleep_for(20ms);
  gate.release();
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == kHeld; }));
  for (int i = 0; i < 8; ++i) {
    const int c = listener.connect_client();
    char byte = 0;
    EXPECT_EQ(::recv(c, &byte, 1, 0), 1) << "connection " << i;
    std::this_thread::sleep_for(30ms);
  }
}

// A stop: the connection being served finishes, the waiting threads end,
// and a later connection stays unaccepted.
TEST_F(StoppedWhileServing, TheServedConnectionFinishesAndNoMoreAreTaken) {
  listener.connect_client();
  gate.release();
  ASSERT_TRUE(eventually([&] { return threads.live_threads() == 0; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.finished, 1);
}

// A stop while a taken-in connection waits for the thread being started
// for it: the connection is closed unanswered, the thread ends on its start
// and nothing is served.
TEST(ConnectionThreads, StopAcceptingClosesConnectionsStillWithoutAThread) {
  Listener listener;
  std::atomic<int> served{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool holding = false;
  ConnectionThreads threads(
      [&](UniqueFd fd) {
        ++served;
        (void)!::write(fd.get(), "x", 1);
      },
      {.idleKeep = 10s,
       .minIdle = 1,
       .mayStart = [&] {
         std::unique_lock lock(mutex);
         if (hold) {
           holding = true;
           changed.notify_all();
           changed.wait(lock, [&] { return !hold; });
         }
         return true;
       }});
  ASSERT_TRUE(threads.serve_listener(listener.fd()));
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  // The only waiter takes the connection in and starts a thread for it,
  // which is held before it exists.
  int client = listener.connect_client();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
  }
  threads.stop_accepting();
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return threads.live_threads() == 0; }));
  EXPECT_EQ(served.load(), 0);
}

// Before the process ends: the threads that ended are joined and the one
// still serving ends on its own once its connection is done.
TEST_F(StoppedWhileServing, AfterDetachForExitTheServingThreadStillFinishes) {
  threads.detach_for_exit();
  gate.release();
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == 1; }));
  ASSERT_TRUE(eventually([&] { return threads.live_threads() == 0; }));
}

TEST(ConnectionThreads, NoFirstThreadIsReported) {
  Listener listener;
  ConnectionThreads threads([](UniqueFd) {}, {.mayStart = [] { return false; }});
  EXPECT_FALSE(threads.serve_listener(listener.fd()));
  EXPECT_EQ(threads.live_threads(), 0u);
}

TEST(ConnectionThreads, ThreadsHaveTheSmallStack) {
  Listener listener;
  std::atomic<std::size_t> stack{0};
  {
    ConnectionThreads threads(
        [&](UniqueFd) {
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          std::size_t size = 0;
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
          stack = size;
        },
        {.idleKeep = 1ms, .minIdle = 1});
    ASSERT_TRUE(threads.serve_listener(listener.fd()));
    listener.connect_client();
    ASSERT_TRUE(eventually([&] { return stack.load() != 0; }));
  }
  EXPECT_GE(stack.load(), kConnectionStackBytes);
  EXPECT_LT(stack.load(), kConnectionStackBytes + (64u << 10));
}

TEST(ConnectionThreads, ThreadsRunInShortTimeSlices) {
  // So that on a busy machine a waiting client is answered on waking.
  if (!testing::short_time_slices_kept()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  Listener listener;
  std::atomic<int> short_slice{-1};  // -1 until a connection was served
  {
    ConnectionThreads threads(
        [&](UniqueFd) { short_slice = own_time_slice() == std::chrono::nanoseconds(kShortTimeSlice) ? 1 : 0; },
        {.idleKeep = 1ms, .minIdle = 1});
    ASSERT_TRUE(threads.serve_listener(listener.fd()));
    listener.connect_client();
    ASSERT_TRUE(eventually([&] { return short_slice.load() != -1; }));
  }
  EXPECT_EQ(short_slice.load(), 1);
}

}  // namespace
}  // namespace brimvale
