#include "platform/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace brimvale {
namespace {

// A failure with `code` that leaves errno as the failing call set it, for
// callers that report the system's own text.
std::unexpected<Error> fail_keeping_errno(const char* code, ErrorKind kind = ErrorKind::Other) {
  const int err = errno;
  auto failure = fail(kind, code);
  errno = err;
  return failure;
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close someone else's descriptor.
  if (old >= 0) ::close(old);
}

Result<void> UniqueFd::close() noexcept {
  int old = release();
  if (old < 0) return {};
  if (::close(old) != 0 && errno != EINTR) return fail_keeping_errno("close_failed");
  return {};
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    if (errno == ENOENT) return fail_keeping_errno("not_found", ErrorKind::NotFound);
    if (errno == EEXIST) return fail_keeping_errno("exists", ErrorKind::Exists);
    return fail_keeping_errno("open_failed");
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_keeping_errno("write_failed");
    }
    if (n == 0) {
      errno = EIO;
      return fail("write_failed");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_keeping_errno("read_failed");
  }
}

Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout) {
  // poll() passes over a negative descriptor as if it had nothing to say.
  if (fd < 0) return fail("read_failed");
  pollfd entry{fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return fail("read_failed");
  }
  // POLLNVAL: no such descriptor, which no read would get past either.
  if (ready > 0 && (entry.revents & POLLNVAL) != 0) return fail("read_failed");
  return ready > 0;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    BRIMVALE_ASSIGN_OR_RETURN(std::size_t got, read_some(fd, buffer, sizeof buffer));
    if (got == 0) return out;
    out.append(buffer, got);
  }
}

Result<std::string> pread_full(int fd, off_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read_failed");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  BRIMVALE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY));
  return read_all(fd.get());
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe_failed");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace brimvale
