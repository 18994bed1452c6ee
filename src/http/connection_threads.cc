#include "http/connection_threads.h"

#include <system_error>
#include <thread>

namespace brimvale {

ConnectionThreads::ConnectionThreads(Serve serve, std::function<bool()> may_start)
    : serve_(std::move(serve)), mayStart_(std::move(may_start)) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return live_ == 0; });
}

bool ConnectionThreads::start(UniqueFd fd) {
  if (mayStart_ && !mayStart_()) return false;
  {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  try {
    std::thread([this, fd = std::move(fd)]() mutable {
      try {
        serve_(std::move(fd));
      } catch (...) {
        // The connection is closed with its descriptor; the helper serves on.
      }
      finished();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The lambda, and the connection with it, is gone.
    finished();
    return false;
  }
}

void ConnectionThreads::finished() {
  std::lock_guard lock(mutex_);
  --live_;
  done_.notify_all();
}

std::size_t ConnectionThreads::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool ConnectionThreads::wait_until_done(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, bound, [&] { return live_ == 0; });
}

}  // namespace brimvale
