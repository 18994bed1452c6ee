// The connection threads of the helper. Every connection runs on a thread
// of its own and the number of threads is not capped; threads that have
// finished their connection are kept idle for a while and reused, since
// starting a thread costs more than serving a small request.
//
// Idle threads wait on the listener themselves, all through one epoll
// instance in which the listener is armed one-shot: one waiter is woken per
// connection, accepts it, re-arms the listener and serves the connection.
// The kernel thus wakes the very thread that serves a connection, with no
// hand-over in between, and the threads cost no descriptors of their own (a
// burst of connections must not leave the process short of descriptors for
// files).
//
// The last waiter does not serve what it accepts: it takes in every pending
// connection at once, leaves them to threads it starts, and stays on the
// listener, looking at it without sleeping until it has been quiet for a
// moment. Each thread started so starts up to two more while connections
// are still without one, with at most four starting at once, so a burst
// gets its threads in parallel starts while the listen queue keeps being
// emptied (the kernel drops connections past its backlog) and processors
// are left for the thread on the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <vector>

#include "platform/fd.h"

namespace brimvale {

// A thread stack mapped by the helper itself, guard page included. The C
// library keeps up to 40 MiB of the stacks of ended threads for reuse, each
// still holding the pages its thread touched last, which after a burst of
// connections is megabytes the helper no longer needs; a stack handed to
// pthread_create is never kept, and this one is unmapped once its thread
// has been joined.
struct ThreadStack {
  void* base = nullptr;
  std::size_t bytes = 0;  // with the guard
  std::size_t guard = 0;
};

// Stack size of connection threads: small, as a connection needs little,
// and larger under the sanitizers, whose frames are much bigger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kConnectionStackBytes = 4u << 20;
#else
inline constexpr std::size_t kConnectionStackBytes = 256u << 10;
#endif

inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// The two ends of an accepted connection, as the listener and accept4 name
// them, so that serving it needs no system call to ask for them again.
// `known` only when both are IPv4 and the listener is bound to one address
// (then that address is every connection's own end); otherwise ask the
// socket.
struct ConnectionEnds {
  sockaddr_in local{};
  sockaddr_in peer{};
  bool known = false;
};

class ConnectionThreads {
 public:
  struct Options {
    std::size_t stackBytes = kConnectionStackBytes;
    // How long an idle thread waits for a connection before it ends (the
    // last one waiting stays).
    std::chrono::milliseconds idleKeep{30000};
    // At most this many threads wait idle; others end when done.
    std::size_t maxIdle = 256;
    // This many waiters stay however long they wait, so that a connection
    // after a quiet spell finds a thread ready (at least one).
    std::size_t minIdle = 2;
    // Asked before each thread is started; a false answer counts as a
    // failed start (lets tests meet a system that has no thread to give).
    std::function<bool()> mayStart;
  };

  using Serve = std::function<void(UniqueFd, const ConnectionEnds&)>;

  // `serve` is called with each accepted connection (close-on-exec,
  // blocking) and its ends, and owns it. Exceptions leaving `serve` are
  // caught.
  ConnectionThreads(Serve serve, Options options);
  explicit ConnectionThreads(Serve serve) : ConnectionThreads(std::move(serve), Options{}) {}
  // The same for a `serve` that has no use for the ends.
  ConnectionThreads(std::function<void(UniqueFd)> serve, Options options);
  explicit ConnectionThreads(std::function<void(UniqueFd)> serve)
      : ConnectionThreads(std::move(serve), Options{}) {}
  // Stops accepting and waits until every thread has finished.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts serving connections from the non-blocking listener `listen_fd`
  // with minIdle threads waiting. Returns false when not even the first
  // could be started (then call again later).
  //
  // Connections for which no thread can be started are closed unanswered
  // and the thread that could not start one pauses 100 ms before it goes
  // on; an accept error other than "nothing pending" also pauses 100 ms.
  bool serve_listener(int listen_fd);

  // Stops accepting: waiting threads end, serving ones end after their
  // connection, and accepted connections no thread has taken yet are
  // closed. Does not wait for the threads (the destructor does); the
  // listener stays open.
  void stop_accepting();

  // For a process about to end while threads may still run: joins the
  // threads that have ended, and those that end from now on detach
  // themselves, leaving their stacks to the end of the process (a joinable
  // thread that has ended is a thread left over). The destructor still
  // waits for every thread.
  void detach_for_exit();

  // Threads that exist now, and those of them idle (waiting, or started
  // and not yet at work).
  std::size_t live_threads() const;
  std::size_t idle_threads() const;

 private:
  // A connection accepted and the peer's address.
  struct Accepted {
    UniqueFd fd;
    sockaddr_in peer{};
    bool peerKnown = false;
  };
  enum class AcceptResult { Accepted, Nothing, Failed };
  AcceptResult accept_one(Accepted& connection) const;
  // Every connection pending now into `taken`; Nothing once the queue is
  // empty, Failed on an accept error.
  AcceptResult accept_pending(std::vector<Accepted>& taken) const;
  ConnectionEnds ends_of(const Accepted& connection) const;

  struct EndedThread {
    pthread_t thread;
    ThreadStack stack;
  };
  static void* thread_main(void* arg);
  static void join_and_unmap(std::vector<EndedThread>& ended);
  bool start_one();
  // Starts `count` threads reserved by reserve_threads; false when one
  // could not be started (the rest are not started, nor reserved any more).
  bool start_threads(std::size_t count);
  // How many threads to start now so that every pending connection has
  // one: at most two, counted as live, idle and starting at once so that
  // no other thread starts them too.
  // REQUIRES: mutex_ held.
  std::size_t reserve_threads();
  // After threads could not be started: closes the pending connections no
  // starting thread will take.
  void drop_unserved();
  // Serves connections until this thread is to end.
  void run();
  enum class Wait { Accepted, Stop, IdleTimeout };
  // The next connection for this thread into `fd`: a pending one, or one
  // accepted from the listener; Stop once stopping, or IdleTimeout when
  // none came within idleKeep. The thread is no longer idle on Accepted.
  // `starting` is true until the thread's first look at pending_.
  Wait next_connection(Accepted& connection, bool& starting);
  // Accepts every pending connection into pending_ (in rounds, starting
  // threads after each), beginning with `first`. True, with the connection
  // in `serve_here`, when threads could not be started and this thread is
  // to serve one of them itself.
  bool take_in_burst(Accepted first, Accepted& serve_here);
  void arm_listener();
  // The lock, if it can be had at once or within a few tries.
  std::unique_lock<std::mutex> try_lock_briefly() const;

  Serve serve_;
  Options options_;
  int listenFd_ = -1;  // not owned
  // The listener's address, when it is bound to one IPv4 address.
  sockaddr_in listenAddress_{};
  bool listenAddressKnown_ = false;
  UniqueFd stopFd_;    // eventfd, readable once stopping
  UniqueFd epollFd_;   // the listener (one-shot) and stopFd_
  mutable std::mutex mutex_;
  std::condition_variable allDone_;
  // Accepted connections waiting for a thread that has been started.
  std::deque<Accepted> pending_;
  // What the thread on the listener has accepted and not yet put into
  // pending_; kept between bursts so that it does not grow while accepting.
  std::vector<Accepted> intake_;
  // Threads that have ended, not yet joined.
  std::vector<EndedThread> ended_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // of idle_: started, not yet running
  std::size_t live_ = 0;
  // Set under mutex_; the thread on the listener also reads it without.
  std::atomic<bool> stopping_{false};
  // Hands the listener, and intake_ with it, from one holder to the next:
  // stored before the listener is re-armed, loaded by the thread woken for
  // it. The kernel orders the two through the epoll instance already; this
  // says so in the language's terms, and to ThreadSanitizer, which sees an
  // ordering only where a descriptor is added to an epoll instance, not
  // where it is re-armed.
  std::atomic<bool> listenerHandOff_{false};
  bool detachOnEnd_ = false;
};

}  // namespace brimvale
