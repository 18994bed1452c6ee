/*
 * Runs the periodic tick on the calling thread while the connection threads do the accepting, and
 * lifts the soft open-file limit.
 */
#include "main/accept_loop.h"

#include <sys/resource.h>

#include <thread>

namespace brimvale {

void run_main_loop(int listen_fd, ConnectionThreads& threads, const std::function<bool()>& tick) {
  while (!threads.serve_listener(listen_fd)) std::this_thread::sleep_for(kAcceptErrorPause);
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_tick = Clock::now();
  for (;;) {
    std::this_thread::sleep_until(last_tick + kTickInterval);
    Clock::time_point now = Clock::now();
    if (now - last_tick < kTickInterval) continue;
    // Counting from now, not from the planned time, keeps a late tick from being followed by a
    // burst.
    last_tick = now;
    if (tick()) return;
  }
}

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace brimvale
