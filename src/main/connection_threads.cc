/*
 * Lets the thread that accepts a connection also serve it. serve_listener puts the listener and
 * the stop eventfd into one epoll instance and starts the first thread. Each thread then loops in
 * run: it takes a connection from accept_next, starts a new waiter through spawn if none is left,
 * and calls serve_. The mutex guards idle_, live_ and stopping_, and the destructor waits for
 * live_ to reach 0.
 */
#include "main/connection_threads.h"

#include <sys/epoll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace brimvale {

ConnectionThreads::ConnectionThreads(std::function<void(int)> serve, Options options)
    : serve_(std::move(serve)), options_(options), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The eventfd is written once and not read, so it stays readable and wakes every waiter, even one
// that starts waiting later. The descriptors are closed after live_ reaches 0 because waiters use
// them until then.
ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  std::uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  allDone_.wait(lock, [&] { return live_ == 0; });
  lock.unlock();
  if (epollFd_ >= 0) ::close(epollFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

bool ConnectionThreads::serve_listener(int listen_fd) {
  // epollFd_ is stored once both descriptors are registered. A call after a failed set-up
  // therefore starts afresh, while a call after a failed spawn goes straight to spawning again.
  if (epollFd_ < 0) {
    listenFd_ = listen_fd;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen_event{};
    listen_event.events = EPOLLIN | EPOLLONESHOT;
    listen_event.data.fd = listenFd_;
    epoll_event stop_event{};
    stop_event.events = EPOLLIN;
    stop_event.data.fd = stopFd_;
    if (ep < 0 || stopFd_ < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd_, &listen_event) != 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd_, &stop_event) != 0) {
      if (ep >= 0) ::close(ep);
      return false;
    }
    epollFd_ = ep;
  }
  return spawn();
}

void ConnectionThreads::arm_listener() {
  epoll_event listen_event{};
  listen_event.events = EPOLLIN | EPOLLONESHOT;
  listen_event.data.fd = listenFd_;
  (void)::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listen_event);
}

bool ConnectionThreads::spawn() {
  {
    // Counted before the thread exists, so the destructor cannot see 0 while one is starting. A
    // failed start takes the count back below.
    std::lock_guard lock(mutex_);
    ++live_;
  }
  pthread_attr_t attr;
  bool started = false;
  if ((!options_.mayStart || options_.mayStart()) && pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, options_.stackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attr, &ConnectionThreads::thread_main, this) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) return true;
  std::lock_guard lock(mutex_);
  if (--live_ == 0) allDone_.notify_all();
  return false;
}

void* ConnectionThreads::thread_main(void* arg) {
  static_cast<ConnectionThreads*>(arg)->run();
  return nullptr;
}

void ConnectionThreads::run() {
  {
    std::lock_guard lock(mutex_);
    ++idle_;
  }
  for (;;) {
    int fd = accept_next();
    if (fd == kStop) break;
    if (fd == kIdleTimeout) {
      std::lock_guard lock(mutex_);
      // The last waiter stays.
      if (idle_ > 1) {
        --idle_;
        if (--live_ == 0) allDone_.notify_all();
        return;
      }
      continue;
    }
    bool need_waiter;
    {
      std::lock_guard lock(mutex_);
      // With two threads waiting, the one that accepts leaves the other behind and serves at once;
      // a lone waiter brings the count to 0 and must find a successor first.
      need_waiter = --idle_ == 0;
    }
    // Someone must be waiting on the listener while this thread serves.
    if (need_waiter && !spawn()) {
      ::close(fd);
      std::this_thread::sleep_for(kAcceptErrorPause);
      std::lock_guard lock(mutex_);
      ++idle_;
      continue;
    }
    try {
      serve_(fd);
    } catch (...) {
      // A failed connection must not end the helper.
    }
    std::lock_guard lock(mutex_);
    // With maxIdle at 256, a finishing thread may become the 256th idle one but ends if 256 are
    // already waiting.
    if (stopping_ || idle_ >= options_.maxIdle) {
      if (--live_ == 0) allDone_.notify_all();
      return;
    }
    ++idle_;
  }
  std::lock_guard lock(mutex_);
  --idle_;
  if (--live_ == 0) allDone_.notify_all();
}

int ConnectionThreads::accept_next() {
  for (;;) {
    epoll_event events[2];
    int n = ::epoll_wait(epollFd_, events, 2, static_cast<int>(options_.idleKeep.count()));
    if (n == 0) return kIdleTimeout;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(kAcceptErrorPause);
      std::lock_guard lock(mutex_);
      if (stopping_) return kStop;
      continue;
    }
    bool listener_ready = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stopFd_) {
        // The listener stays disarmed: nobody is to accept any more.
        return kStop;
      }
      if (events[i].data.fd == listenFd_) listener_ready = true;
    }
    if (!listener_ready) continue;
    // This thread holds the listener until it re-arms it: one waiter at a
    // time accepts, and the next is woken at once if more are pending.
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        arm_listener();
        return fd;
      }
      if (errno == EINTR) continue;
      // The pending connection can be gone by the time of the accept. The one-shot listener must
      // be re-armed even so, or no waiter would be woken for it again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        arm_listener();
        break;
      }
      // Out of descriptors or memory: pause before anyone tries again.
      std::this_thread::sleep_for(kAcceptErrorPause);
      arm_listener();
      std::lock_guard lock(mutex_);
      if (stopping_) return kStop;
      break;
    }
  }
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
