#include "main/connection_threads.h"

#include <pthread.h>

#include <memory>

namespace brimvale {
namespace {

struct StartArgs {
  ConnectionThreads* owner;
  int fd;
};

}  // namespace

ConnectionThreads::ConnectionThreads(std::function<void(int)> serve, Options options)
    : serve_(std::move(serve)), options_(options) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_done_.wait(lock, [&] { return live_ == 0; });
}

bool ConnectionThreads::start(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Each pending connection has an idle thread of its own waiting for it.
    if (idle_ > pending_.size()) {
      pending_.push_back(fd);
      work_ready_.notify_one();
      return true;
    }
    ++live_;
  }
  auto args = std::make_unique<StartArgs>(StartArgs{this, fd});
  pthread_attr_t attr;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, options_.stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attr, &ConnectionThreads::thread_main, args.get()) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) {
    args.release();
    return true;
  }
  std::lock_guard lock(mutex_);
  if (--live_ == 0) all_done_.notify_all();
  return false;
}

void* ConnectionThreads::thread_main(void* arg) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
  ConnectionThreads* owner = args->owner;
  int fd = args->fd;
  args.reset();
  owner->run(fd);
  return nullptr;
}

void ConnectionThreads::run(int fd) {
  for (;;) {
    try {
      serve_(fd);
    } catch (...) {
      // A failed connection must not end the helper.
    }
    std::unique_lock lock(mutex_);
    if (stopping_ || idle_ >= options_.max_idle) break;
    ++idle_;
    work_ready_.wait_for(lock, options_.idle_keep, [&] { return !pending_.empty() || stopping_; });
    --idle_;
    if (pending_.empty()) break;
    fd = pending_.front();
    pending_.pop_front();
  }
  std::lock_guard lock(mutex_);
  if (--live_ == 0) all_done_.notify_all();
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
