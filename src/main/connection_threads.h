// One thread per connection, with finished threads kept idle for a while
// and handed the next connection, since starting a thread costs more than
// serving a small request. Every connection still runs on a thread of its
// own; the number of threads is not capped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

class ConnectionThreads {
 public:
  struct Options {
    std::size_t stack_bytes = kConnectionStackBytes;
    // How long a finished thread waits for another connection.
    std::chrono::milliseconds idle_keep{30000};
    // At most this many threads wait idle; others end when done.
    std::size_t max_idle = 256;
  };

  // `serve` is called with each connection's descriptor and owns it.
  // Exceptions leaving `serve` are caught and dropped.
  ConnectionThreads(std::function<void(int)> serve, Options options);
  explicit ConnectionThreads(std::function<void(int)> serve) : ConnectionThreads(std::move(serve), Options{}) {}
  // Waits until every thread has finished its connection and ended.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves `fd` on an idle thread or on a new one. Returns false when no
  // thread could be started; `fd` is then still the caller's.
  bool start(int fd);

  // Threads that exist now, and those of them waiting idle.
  std::size_t live_threads() const;
  std::size_t idle_threads() const;

 private:
  static void* thread_main(void* arg);
  void run(int fd);

  std::function<void(int)> serve_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<int> pending_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace brimvale
