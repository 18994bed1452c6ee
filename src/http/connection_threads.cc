#include "http/connection_threads.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/time_slice.h"

namespace brimvale {
namespace {

// How often a thread on the listener tries for the lock before it leaves
// the connection it accepted to the burst path, which never waits for it.
constexpr int kBriefLockTries = 64;

// Connections the listener's intake holds without growing: its backlog.
constexpr std::size_t kIntakeReserve = 128;

// After a burst's listen queue has been emptied, how long the thread on the
// listener goes on looking at it before it waits on it.
constexpr std::chrono::milliseconds kBurstQuiet{2};

// Threads one thread starts at a time for connections still without one.
constexpr std::size_t kStartsPerThread = 2;

// Threads starting at once at most. Starting threads contend for the
// process's memory map; with many at once every processor is busy and the
// thread on the listener waits for one while the listen queue overflows.
constexpr std::size_t kMaxStarting = 4;

std::optional<ThreadStack> map_stack(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  void* base = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                      -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  // The lowest page guards against overflow.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(base, bytes + page);
    return std::nullopt;
  }
  return ThreadStack{base, bytes + page, page};
}

void unmap_stack(const ThreadStack& stack) { ::munmap(stack.base, stack.bytes); }

// What a new thread is handed.
struct ThreadStart {
  ConnectionThreads* owner;
  ThreadStack stack;
};

}  // namespace

ConnectionThreads::ConnectionThreads(Serve serve, Options options)
    : serve_(std::move(serve)), options_(options), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  options_.minIdle = std::max<std::size_t>(options_.minIdle, 1);
}

ConnectionThreads::ConnectionThreads(std::function<void(UniqueFd)> serve, Options options)
    : ConnectionThreads([serve = std::move(serve)](UniqueFd fd, const ConnectionEnds&) { serve(std::move(fd)); },
                        options) {}

ConnectionThreads::AcceptResult ConnectionThreads::accept_one(Accepted& connection) const {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    connection.fd.reset(::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (connection.fd) {
      connection.peer = peer;
      connection.peerKnown = len == sizeof peer && peer.sin_family == AF_INET;
      return AcceptResult::Accepted;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptResult::Nothing;
    return AcceptResult::Failed;
  }
}

ConnectionThreads::AcceptResult ConnectionThreads::accept_pending(std::vector<Accepted>& taken) const {
  for (;;) {
    Accepted connection;
    const AcceptResult result = accept_one(connection);
    if (result != AcceptResult::Accepted) return result;
    taken.push_back(std::move(connection));
  }
}

ConnectionEnds ConnectionThreads::ends_of(const Accepted& connection) const {
  ConnectionEnds ends;
  ends.known = connection.peerKnown && listenAddressKnown_;
  if (ends.known) {
    ends.local = listenAddress_;
    ends.peer = connection.peer;
  }
  return ends;
}

ConnectionThreads::~ConnectionThreads() {
  stop_accepting();
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [&] { return live_ == 0; });
  std::vector<EndedThread> ended;
  ended.swap(ended_);
  lock.unlock();
  join_and_unmap(ended);
}

void ConnectionThreads::stop_accepting() {
  std::deque<Accepted> unserved;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    std::uint64_t one = 1;
    if (stopFd_) (void)!::write(stopFd_.get(), &one, sizeof one);
    // Threads still starting end without taking these.
    unserved.swap(pending_);
  }
}

void ConnectionThreads::detach_for_exit() {
  std::vector<EndedThread> ended;
  {
    std::lock_guard lock(mutex_);
    detachOnEnd_ = true;
    ended.swap(ended_);
  }
  join_and_unmap(ended);
}

void ConnectionThreads::join_and_unmap(std::vector<EndedThread>& ended) {
  for (EndedThread& thread : ended) {
    (void)pthread_join(thread.thread, nullptr);
    unmap_stack(thread.stack);
  }
  ended.clear();
}

bool ConnectionThreads::serve_listener(int listen_fd) {
  if (!epollFd_) {
    listenFd_ = listen_fd;
    // A listener bound to one IPv4 address is the own end of every
    // connection it accepts; one bound to 0.0.0.0 (or not IPv4) is not.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    listenAddressKnown_ = ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
                          len == sizeof bound && bound.sin_family == AF_INET && bound.sin_addr.s_addr != INADDR_ANY;
    if (listenAddressKnown_) listenAddress_ = bound;
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event listen_event{};
    listen_event.events = EPOLLIN | EPOLLONESHOT;
    listen_event.data.fd = listenFd_;
    epoll_event stop_event{};
    stop_event.events = EPOLLIN;
    stop_event.data.fd = stopFd_.get();
    if (!ep || !stopFd_ || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listenFd_, &listen_event) != 0 ||
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, stopFd_.get(), &stop_event) != 0) {
      return false;
    }
    epollFd_ = std::move(ep);
  }
  // A few threads wait from the start; the first must start.
  for (std::size_t i = 0; i < options_.minIdle; ++i) {
    {
      std::lock_guard lock(mutex_);
      ++live_;
      ++idle_;
      ++starting_;
    }
    if (!start_threads(1)) return i > 0;
  }
  return true;
}

void ConnectionThreads::arm_listener() {
  epoll_event listen_event{};
  listen_event.events = EPOLLIN | EPOLLONESHOT;
  listen_event.data.fd = listenFd_;
  listenerHandOff_.store(true, std::memory_order_release);
  (void)::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, listenFd_, &listen_event);
}

std::size_t ConnectionThreads::reserve_threads() {
  // Each thread starting takes a pending connection, or finds none left;
  // threads waiting on the listener never look at them.
  if (stopping_ || starting_ >= pending_.size() || starting_ >= kMaxStarting) return 0;
  const std::size_t count = std::min({pending_.size() - starting_, kStartsPerThread, kMaxStarting - starting_});
  idle_ += count;
  live_ += count;
  starting_ += count;
  return count;
}

bool ConnectionThreads::start_one() {
  if (options_.mayStart && !options_.mayStart()) return false;
  std::optional<ThreadStack> stack = map_stack(options_.stackBytes);
  if (!stack) return false;
  auto start = std::make_unique<ThreadStart>(ThreadStart{this, *stack});
  pthread_attr_t attr;
  bool ok = false;
  if (pthread_attr_init(&attr) == 0) {
    ok = pthread_attr_setstack(&attr, static_cast<char*>(stack->base) + stack->guard, stack->bytes - stack->guard) == 0;
    pthread_t thread;
    ok = ok && pthread_create(&thread, &attr, &ConnectionThreads::thread_main, start.get()) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) {
    unmap_stack(*stack);
    return false;
  }
  (void)start.release();  // the thread's now
  return true;
}

bool ConnectionThreads::start_threads(std::size_t count) {
  for (std::size_t started = 0; started < count; ++started) {
    if (start_one()) continue;
    std::lock_guard lock(mutex_);
    idle_ -= count - started;
    live_ -= count - started;
    starting_ -= count - started;
    if (live_ == 0) allDone_.notify_all();
    return false;
  }
  return true;
}

void ConnectionThreads::drop_unserved() {
  std::vector<Accepted> dropped;
  {
    std::lock_guard lock(mutex_);
    // Each thread starting takes one.
    const std::size_t takers = starting_;
    while (pending_.size() > takers) {
      dropped.push_back(std::move(pending_.back()));
      pending_.pop_back();
    }
  }
}

void* ConnectionThreads::thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ConnectionThreads& owner = *start->owner;
  // A connection thread sleeps until a client is waiting for it.
  ask_for_short_time_slices();
  owner.run();
  std::vector<EndedThread> ended;
  bool detach = false;
  bool last_extra = false;
  {
    std::lock_guard lock(owner.mutex_);
    // The threads that ended before are joined here; this one by the next
    // to end, or by the destructor, unless the process is ending.
    ended.swap(owner.ended_);
    detach = owner.detachOnEnd_;
    if (!detach) owner.ended_.push_back(EndedThread{pthread_self(), start->stack});
    if (--owner.live_ == 0) owner.allDone_.notify_all();
    // Only the threads kept ready are left, all of them idle.
    last_extra = !owner.stopping_ && owner.live_ == owner.idle_ && owner.idle_ <= owner.options_.minIdle;
  }
  // From here on `owner` may be gone.
  if (detach) (void)pthread_detach(pthread_self());
  join_and_unmap(ended);
  // The threads of a burst have used memory of their own in the allocator,
  // which it keeps unless asked. Each ended thread has joined the one that
  // ended before it, so once the last one is joined here every other has
  // gone, its cached blocks returned to the allocator.
  if (last_extra) (void)::malloc_trim(0);
  return nullptr;
}

void ConnectionThreads::run() {
  // Started as idle and starting (see reserve_threads).
  bool starting = true;
  for (;;) {
    Accepted connection;
    const Wait wait = next_connection(connection, starting);
    if (wait == Wait::Stop) break;
    if (wait == Wait::IdleTimeout) {
      std::lock_guard lock(mutex_);
      if (idle_ > options_.minIdle) {
        --idle_;
        return;
      }
      continue;
    }
    try {
      const ConnectionEnds ends = ends_of(connection);
      serve_(std::move(connection.fd), ends);
    } catch (...) {
      // A failed connection must not end the helper.
    }
    std::lock_guard lock(mutex_);
    if (stopping_ || (pending_.empty() && idle_ >= options_.maxIdle)) return;
    ++idle_;
  }
  std::lock_guard lock(mutex_);
  --idle_;
}

ConnectionThreads::Wait ConnectionThreads::next_connection(Accepted& connection, bool& starting) {
  // After taking in a burst this thread stays on the listener and leaves
  // the pending connections to others.
  bool stay_on_listener = false;
  for (;;) {
    std::size_t starts = 0;
    if (stay_on_listener) {
      // Between accepts in a burst the lock is busy with the threads
      // starting; the thread on the listener never waits for it there.
      if (stopping_.load(std::memory_order_acquire)) return Wait::Stop;
    } else {
      std::lock_guard lock(mutex_);
      // A thread stops counting as starting where it first looks at the
      // pending connections, under the same lock.
      if (starting) {
        --starting_;
        starting = false;
      }
      if (stopping_) return Wait::Stop;
      if (!pending_.empty()) {
        connection = std::move(pending_.front());
        pending_.pop_front();
        --idle_;
        starts = reserve_threads();
      }
    }
    if (connection.fd) {
      // The thread that took in the burst is still on the listener, so this
      // one serves its connection even when it cannot start the others'
      // threads; only the connections that no thread will take are closed.
      if (!start_threads(starts)) drop_unserved();
      return Wait::Accepted;
    }

    epoll_event events[2];
    int n = ::epoll_wait(epollFd_.get(), events, 2, static_cast<int>(options_.idleKeep.count()));
    if (n == 0) return Wait::IdleTimeout;
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    bool listener_ready = false;
    for (int i = 0; i < n; ++i) {
      // The listener stays disarmed: nobody is to accept any more.
      if (events[i].data.fd == stopFd_.get()) return Wait::Stop;
      if (events[i].data.fd == listenFd_) listener_ready = true;
    }
    if (!listener_ready) continue;
    (void)listenerHandOff_.load(std::memory_order_acquire);
    // This thread holds the listener until it re-arms it: one waiter at a
    // time accepts, and the next is woken at once if more are pending.
    Accepted accepted;
    const AcceptResult result = accept_one(accepted);
    if (result == AcceptResult::Failed) {
      // Out of descriptors or memory: pause before anyone tries again.
      std::this_thread::sleep_for(kAcceptErrorPause);
      arm_listener();
      continue;
    }
    if (result == AcceptResult::Nothing) {
      arm_listener();
      continue;
    }
    bool serve_here = false;
    if (std::unique_lock lock = try_lock_briefly(); lock.owns_lock()) {
      // Accepted just as the stop came: closed unanswered.
      if (stopping_) return Wait::Stop;
      // Threads still starting are not on the listener yet.
      serve_here = idle_ - starting_ > 1 && pending_.empty();
      if (serve_here) --idle_;
    }
    // A lock that stays busy means threads are starting for a burst: the
    // connection joins it.
    if (serve_here) {
      arm_listener();
      connection = std::move(accepted);
      return Wait::Accepted;
    }
    if (take_in_burst(std::move(accepted), connection)) return Wait::Accepted;
    stay_on_listener = true;
  }
}

std::unique_lock<std::mutex> ConnectionThreads::try_lock_briefly() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  for (int tries = 1; !lock.owns_lock() && tries < kBriefLockTries; ++tries) (void)lock.try_lock();
  return lock;
}

bool ConnectionThreads::take_in_burst(Accepted first, Accepted& serve_here) {
  // Only the thread on the listener uses the intake.
  std::vector<Accepted>& taken = intake_;
  taken.reserve(kIntakeReserve);
  taken.push_back(std::move(first));
  std::optional<std::chrono::steady_clock::time_point> quiet_since;
  for (;;) {
    AcceptResult result = accept_pending(taken);
    if (taken.empty()) {
      // Nothing is queued for now. A thread that sleeps here, on the
      // listener or on a timer, may be woken milliseconds late while the
      // processors are busy with the burst (behind the connecting client,
      // or on a processor that has to be woken itself), and the listen
      // queue overflows meanwhile. So while the burst may go on, this
      // thread keeps looking at the listener, for a short quiet time, unless
      // threads done with their connections wait on the listener again:
      // they serve the next ones themselves, without a thread started.
      if (stopping_.load(std::memory_order_acquire)) return false;  // the listener stays disarmed
      if (result == AcceptResult::Failed) break;
      const auto now = std::chrono::steady_clock::now();
      if (!quiet_since) quiet_since = now;
      if (now - *quiet_since >= kBurstQuiet) break;
      if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock() && idle_ - starting_ > 1) break;
      continue;
    }
    quiet_since.reset();
    // The threads starting for the burst take the lock too, many at once,
    // and a waiter on a busy lock may wait for milliseconds while the listen
    // queue overflows: go on accepting until the lock is free instead. Only
    // an accept that failed (out of descriptors) waits for the lock.
    std::unique_lock lock(mutex_, std::try_to_lock);
    while (!lock.owns_lock() && result != AcceptResult::Failed) {
      result = accept_pending(taken);
      (void)lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    if (stopping_) {
      // Nobody will take them (closed outside the lock), and the listener
      // stays disarmed.
      lock.unlock();
      taken.clear();
      return false;
    }
    for (Accepted& connection : taken) pending_.push_back(std::move(connection));
    taken.clear();
    // Threads already starting start the others (see run).
    const std::size_t starts = starting_ == 0 ? reserve_threads() : 0;
    lock.unlock();
    if (!start_threads(starts)) {
      // Out of threads: while other threads wait on the listener, this one
      // serves a connection itself and leaves the listener to them, which
      // serve the next connections without starting threads.
      {
        std::lock_guard relock(mutex_);
        if (!stopping_ && idle_ - starting_ > 1 && pending_.size() > starting_) {
          serve_here = std::move(pending_.back());
          pending_.pop_back();
          --idle_;
        }
      }
      drop_unserved();
      if (serve_here.fd) break;
      // Out of memory, or no other thread: pause before accepting more.
      std::this_thread::sleep_for(kAcceptErrorPause);
    }
    // An accept error wakes a waiter again at once, who pauses.
    if (result == AcceptResult::Failed) break;
  }
  arm_listener();
  return static_cast<bool>(serve_here.fd);
}

std::size_t ConnectionThreads::live_threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t ConnectionThreads::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace brimvale
