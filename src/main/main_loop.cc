#include "main/main_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "platform/stop_signals.h"

namespace brimvale {
namespace {

using Clock = std::chrono::steady_clock;

enum class Accepted { Drained, Paused };

// Accepts every connection pending on `listen_fd`. Paused after an error
// other than "nothing pending", or when a thread could not be started: the
// caller waits a moment before it looks again.
Accepted accept_pending(int listen_fd, ConnectionThreads& threads) {
  for (;;) {
    UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted::Drained;
      return Accepted::Paused;
    }
    if (!threads.start(std::move(fd))) return Accepted::Paused;
  }
}

}  // namespace

LoopEnd run_main_loop(int listen_fd, ConnectionThreads& threads, int stop_fd, const std::function<bool()>& tick) {
  Clock::time_point last_tick = Clock::now();
  // After an accept error the listener is left alone until then.
  Clock::time_point listener_paused_until{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - last_tick >= kTickInterval) {
      last_tick = now;
      if (tick()) return LoopEnd::Tick;
      continue;
    }
    const bool watch_listener = now >= listener_paused_until;
    Clock::time_point wake = last_tick + kTickInterval;
    if (!watch_listener && listener_paused_until < wake) wake = listener_paused_until;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watch_listener ? listen_fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      // Cannot watch (EINTR aside): only the tick's pace is kept.
      if (errno != EINTR) std::this_thread::sleep_until(wake);
      continue;
    }
    if (fds[0].revents != 0 && read_stop_signal(stop_fd) != 0) return LoopEnd::StopSignal;
    if (fds[1].revents != 0 && accept_pending(listen_fd, threads) == Accepted::Paused) {
      listener_paused_until = Clock::now() + kAcceptErrorPause;
    }
  }
}

}  // namespace brimvale
