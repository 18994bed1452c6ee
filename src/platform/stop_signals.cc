/*
 * Turns the stop signals into readable data, using one set for both the signalfd and the mask so
 * that the two cannot differ.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace brimvale {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<UniqueFd> take_stop_signals() {
  const sigset_t set = stop_set();
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return fail("signalfd_failed");
  // Blocking comes last, so a failed signalfd leaves the mask untouched.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail("signalfd_failed");
  return fd;
}

int read_stop_signal(int fd) noexcept {
  int first = 0;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t got = ::read(fd, &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    // Once drained, the non-blocking read fails with EAGAIN and the loop ends here.
    if (got != static_cast<ssize_t>(sizeof info)) return first;
    if (first == 0) first = static_cast<int>(info.ssi_signo);
  }
}

}  // namespace brimvale
