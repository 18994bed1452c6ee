#include "http/connection_threads.h"

#include <pthread.h>

#include <memory>

namespace brimvale {
namespace {

// The stack of a connection thread. The C library keeps up to 40 MiB of the
// stacks of ended threads for the next ones; at the default 8 MiB that is
// four, so with connections overlapping most thread starts map a fresh
// stack and most ends unmap one. At 256 KiB a start finds one kept: in
// bench/http/run (16 connections at once, wrk, Connection: close) that
// took the helper from about 23000 to 30000 requests/s, nginx with one
// worker doing 20000. The sanitizers' frames are much larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = std::size_t{4} << 20;
#else
constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif

// What a new thread is handed.
struct Start {
  ConnectionThreads* owner;
  UniqueFd fd;
};

}  // namespace

ConnectionThreads::ConnectionThreads(Serve serve, std::function<bool()> may_start)
    : serve_(std::move(serve)), mayStart_(std::move(may_start)) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return live_ == 0; });
}

void* ConnectionThreads::thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  ConnectionThreads& owner = *start->owner;
  try {
    owner.serve_(std::move(start->fd));
  } catch (...) {
    // The connection is closed with its descriptor; the helper serves on.
  }
  start.reset();
  owner.finished();
  return nullptr;
}

bool ConnectionThreads::start(UniqueFd fd) {
  if (mayStart_ && !mayStart_()) return false;
  auto start = std::make_unique<Start>(Start{this, std::move(fd)});
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, kStackBytes);  // the default stays on failure
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    finished();
    return false;  // `start` closes the connection
  }
  (void)start.release();  // the thread's now
  return true;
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
