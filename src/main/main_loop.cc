#include "main/main_loop.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/stop_signals.h"

namespace brimvale {
namespace {

using Clock = std::chrono::steady_clock;

// The first version of the kernel's struct sched_attr (the C library has
// no declaration of it, and the kernel's header clashes with <sched.h>).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

// Asks for a 100 us time slice for the calling thread (policy and nice
// value kept), which the connection threads it starts inherit, and what
// they start in turn. On a busy machine a thread that wakes, or starts,
// with a slice shorter than the running one's takes the processor at once
// instead of after that slice; its share of the processor stays what it
// was. In bench/http/run with a busy loop on every processor, the median
// fresh-connection /ping went from 3700 us to 150 us (the bare server's:
// 80 us). A kernel without slices of a thread's own ignores it.
void ask_for_short_time_slices() noexcept {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_OTHER) return;
  attr.size = sizeof attr;
  attr.runtime = kShortTimeSlice.count();
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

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
  ask_for_short_time_slices();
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
