// The connection threads of the helper. Every connection runs on a thread
// of its own and the number of threads is not capped; threads that have
// finished their connection are kept idle for a while and reused, since
// starting a thread costs more than serving a small request.
//
// Idle threads wait on the listener themselves, all through one epoll
// instance in which the listener is armed one-shot: one waiter is woken per
// connection, accepts it, re-arms the listener and serves the connection,
// after starting a new thread when it was the last one waiting. The kernel
// thus wakes the very thread that serves a connection, with no hand-over in
// between, and the threads cost no descriptors of their own (a burst of
// connections must not leave the process short of descriptors for files).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace brimvale {

// Stack size of connection threads: small, as a connection needs little,
// and larger under the sanitizers, whose frames are much bigger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kConnectionStackBytes = 4u << 20;
#else
inline constexpr std::size_t kConnectionStackBytes = 256u << 10;
#endif

inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

class ConnectionThreads {
 public:
  struct Options {
    std::size_t stackBytes = kConnectionStackBytes;
    // How long an idle thread waits for a connection before it ends (the
    // last one waiting stays).
    std::chrono::milliseconds idleKeep{30000};
    // At most this many threads wait idle; others end when done.
    std::size_t maxIdle = 256;
    // Asked before each thread is started; a false answer counts as a
    // failed start (lets tests meet a system that has no thread to give).
    std::function<bool()> mayStart;
  };

  // `serve` is called with each accepted connection (close-on-exec,
  // blocking) and owns it. Exceptions leaving `serve` are caught.
  ConnectionThreads(std::function<void(int)> serve, Options options);
  explicit ConnectionThreads(std::function<void(int)> serve) : ConnectionThreads(std::move(serve), Options{}) {}
  // Stops accepting and waits until every thread has finished.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts serving connections from the non-blocking listener `listen_fd`
  // (call once). Returns false when the first thread could not be started.
  //
  // A connection for which no thread can take over the waiting is closed
  // unanswered and the leader pauses 100 ms before it goes on; an accept
  // error other than "nothing pending" also pauses 100 ms.
  bool serve_listener(int listen_fd);

  // Threads that exist now, and those of them waiting idle.
  std::size_t live_threads() const;
  std::size_t idle_threads() const;

 private:
  static void* thread_main(void* arg);
  bool spawn();
  void run();
  static constexpr int kStop = -1;
  static constexpr int kIdleTimeout = -2;
  // The next accepted connection, or kStop once stopping, or kIdleTimeout
  // when none came within idle_keep.
  int accept_next();
  void arm_listener();

  std::function<void(int)> serve_;
  Options options_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once stopping
  int epollFd_ = -1;  // the listener (one-shot) and stop_fd_
  mutable std::mutex mutex_;
  std::condition_variable allDone_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace brimvale
