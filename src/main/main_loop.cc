#include "main/main_loop.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "platform/stop_signals.h"

namespace brimvale {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `until` or a stop signal on `stop_fd`; true for the signal.
bool stop_arrives_before(int stop_fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stop_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      // Cannot watch: only the tick's pace is kept.
      std::this_thread::sleep_until(until);
      return false;
    }
    if (ready > 0 && read_stop_signal(stop_fd) != 0) return true;
  }
}

}  // namespace

LoopEnd run_main_loop(int listen_fd, ConnectionThreads& threads, int stop_fd, const std::function<bool()>& tick) {
  while (!threads.serve_listener(listen_fd)) {
    if (stop_arrives_before(stop_fd, Clock::now() + kAcceptErrorPause)) return LoopEnd::StopSignal;
  }
  Clock::time_point last_tick = Clock::now();
  for (;;) {
    if (stop_arrives_before(stop_fd, last_tick + kTickInterval)) return LoopEnd::StopSignal;
    Clock::time_point now = Clock::now();
    if (now - last_tick < kTickInterval) continue;
    last_tick = now;
    if (tick()) return LoopEnd::Tick;
  }
}

}  // namespace brimvale
