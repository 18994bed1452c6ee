// The threads that serve the helper's connections: each accepted
// connection gets a thread of its own, started detached (with a small
// stack), with no cap on how many run at once. The threads alive are
// counted, so that a stop can wait for them, bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/fd.h"

namespace brimvale {

class ConnectionThreads {
 public:
  using Serve = std::function<void(UniqueFd)>;

  // `serve` is called on a thread of its own with each connection and owns
  // it; exceptions leaving it are caught. `may_start` is asked before each
  // start, and a false answer counts as a failed one (lets tests meet a
  // system that has no thread to give).
  explicit ConnectionThreads(Serve serve, std::function<bool()> may_start = {});
  // Waits until every thread has finished (in the helper the process ends
  // first).
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves `fd` on a new detached thread. False when no thread can be
  // started: the connection is then closed unanswered.
  bool start(UniqueFd fd);

  // Threads alive now.
  std::size_t live() const;

  // Waits until no thread is alive, or `bound` has passed; whether none is.
  bool wait_until_done(std::chrono::milliseconds bound) const;

 private:
  static void* thread_main(void* arg);
  void finished();

  Serve serve_;
  std::function<bool()> mayStart_;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::size_t live_ = 0;
};

}  // namespace brimvale
