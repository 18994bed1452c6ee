/*
 * Probes a run of TCP ports on loopback, binding and closing a socket on each in turn, until every
 * one has proved free or time runs out.
 */
#include "support/default_ports.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/loopback_address.h"

namespace brimvale::testing {
namespace {

bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

bool wait_for_free_ports(std::uint16_t first, std::uint16_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `i` moves on only after a successful bind, so a taken port is tried again. A count of 0
  // succeeds at once.
  for (std::uint16_t i = 0; i < count;) {
    if (bindable(static_cast<std::uint16_t>(first + i))) {
      ++i;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace brimvale::testing
