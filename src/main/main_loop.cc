#include "main/main_loop.h"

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
    last_tick = now;
    if (tick()) return;
  }
}

}  // namespace brimvale
