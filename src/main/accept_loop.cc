#include "main/accept_loop.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace brimvale {
namespace {

// Accepts every pending connection. Returns false after an accept error
// other than "nothing pending".
bool accept_pending(int listen_fd, ConnectionThreads& threads) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (!threads.start(fd)) {
      ::close(fd);
      std::this_thread::sleep_for(kAcceptErrorPause);
    }
  }
}

}  // namespace

void run_accept_loop(int listen_fd, ConnectionThreads& threads, const std::function<bool()>& tick) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_tick = Clock::now();
  for (;;) {
    pollfd p{listen_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kAcceptPollWait.count()));
    if (ready > 0 && !accept_pending(listen_fd, threads)) std::this_thread::sleep_for(kAcceptErrorPause);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptErrorPause);
    Clock::time_point now = Clock::now();
    if (now - last_tick >= kTickInterval) {
      last_tick = now;
      if (tick()) return;
    }
  }
}

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace brimvale
