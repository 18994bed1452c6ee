#include "main/connection_threads.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace brimvale {

ConnectionThreads::ConnectionThreads(std::function<void(int)> serve, Options options)
    : serve_(std::move(serve)), options_(options), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  lead_free_.notify_all();
  std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
  all_done_.wait(lock, [&] { return live_ == 0; });
  lock.unlock();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool ConnectionThreads::serve_listener(int listen_fd) {
  listen_fd_ = listen_fd;
  return spawn();
}

bool ConnectionThreads::spawn() {
  {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  pthread_attr_t attr;
  bool started = false;
  if ((!options_.may_start || options_.may_start()) && pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, options_.stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attr, &ConnectionThreads::thread_main, this) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) return true;
  std::lock_guard lock(mutex_);
  if (--live_ == 0) all_done_.notify_all();
  return false;
}

void* ConnectionThreads::thread_main(void* arg) {
  static_cast<ConnectionThreads*>(arg)->run();
  return nullptr;
}

void ConnectionThreads::run() {
  int fd = -1;
  for (;;) {
    if (fd >= 0) {
      try {
        serve_(fd);
      } catch (...) {
        // A failed connection must not end the helper.
      }
      fd = -1;
    }
    {
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      if (leading_) {
        if (idle_ >= options_.max_idle) break;
        ++idle_;
        bool free = lead_free_.wait_for(lock, options_.idle_keep, [&] { return !leading_ || stopping_; });
        --idle_;
        if (!free || stopping_) break;
      }
      leading_ = true;
    }
    fd = accept_next();
    bool handed = false;
    {
      std::lock_guard lock(mutex_);
      leading_ = false;
      if (fd < 0) break;
      handed = idle_ > 0;
    }
    // An idle thread takes over the waiting; else a new one does.
    if (handed) lead_free_.notify_one();
    if (!handed && !spawn()) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(kAcceptErrorPause);
    }
  }
  std::lock_guard lock(mutex_);
  if (--live_ == 0) all_done_.notify_all();
}

int ConnectionThreads::accept_next() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) > 0 && fds[1].revents != 0) return -1;
      continue;
    }
    std::this_thread::sleep_for(kAcceptErrorPause);
    std::lock_guard lock(mutex_);
    if (stopping_) return -1;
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
