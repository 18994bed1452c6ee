/*
 * Carries a connection's bytes over a socket or in memory. A socket read tries recv first; only
 * when nothing is there and a deadline is set does it wait in poll, after which recv is tried
 * again. The memory stream hands out its input piece by piece and logs the size of each write.
 */
#include "http/byte_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brimvale {

Result<void> SocketStream::wait_readable() const {
  for (;;) {
    const auto left = *deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return fail("read_timeout");
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with a zero time-out.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd_, POLLIN, 0};
    // The cap keeps the count within poll's int; when it runs out, the loop checks the deadline
    // again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, 60000)));
    if (ready > 0) return {};  // readable, closed or failed: recv tells which
    if (ready < 0 && errno != EINTR) return fail("read_failed");
  }
}

Result<std::size_t> SocketStream::read_some(char* buffer, std::size_t n) {
  for (;;) {
    // With a deadline, a read that would wait waits in poll instead, for
    // no longer than is left.
    ssize_t got = ::recv(fd_, buffer, n, deadline_ ? MSG_DONTWAIT : 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Without a deadline recv blocks, so this is the socket's own receive time-out.
      if (!deadline_) return fail("read_timeout");
      BRIMVALE_TRY(wait_readable());
      continue;
    }
    return fail("read_failed");
  }
}

Result<void> SocketStream::write_all(std::string_view bytes, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return fail("write_failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> MemoryStream::read_some(char* buffer, std::size_t n) {
  // With chunk 3 and 8 bytes of input, large reads return 3, 3, 2, then 0.
  std::size_t take = std::min({n, chunk_, input_.size() - pos_});
  if (take == 0 && failAtEnd_) return fail("read_failed");
  std::memcpy(buffer, input_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<void> MemoryStream::write_all(std::string_view bytes, bool) {
  output_.append(bytes);
  writes_.push_back(bytes.size());
  return {};
}

}  // namespace brimvale
