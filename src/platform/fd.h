// File descriptors: an owning handle and the few loops every caller needs
// (whole writes, reads to end of file, positioned reads). Every descriptor
// these functions open is close-on-exec, so no child process inherits it.
//
// Failures carry one of these codes:
//   "not_found"   the path or one of its parents does not exist (ENOENT);
//                 kind ErrorKind::NotFound
//   "exists"      O_CREAT|O_EXCL met an existing file (EEXIST);
//                 kind ErrorKind::Exists
//   "open_failed" any other failure to open
//   "read_failed", "write_failed", "close_failed", "pipe_failed"
// open_fd, write_all, read_some and UniqueFd::close leave errno as the
// failing call set it (EIO for a write that accepted nothing), for callers
// that report the system's own text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace brimvale {

// Owns one descriptor and closes it when destroyed. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership and returns the descriptor (-1 when empty).
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (ignoring errors) and takes `fd`.
  void reset(int fd = -1) noexcept;

  // Closes the held descriptor and reports whether close(2) succeeded; for
  // files whose last bytes must be known to be written (before a rename).
  // Closing an empty handle succeeds.
  Result<void> close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added to `flags`.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes all of `data`, looping over short writes and EINTR. A write that
// accepts zero bytes is a failure. MSG_NOSIGNAL is not used: callers that
// write to sockets or pipes run with SIGPIPE ignored.
Result<void> write_all(int fd, std::string_view data);

// Reads up to `n` bytes once, retrying on EINTR. Returns 0 at end of file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t n);

// Waits at most `timeout` for `fd` to have something to read: true when a
// read would not block (data, end of file or an error to report), false
// when the time passed or a signal came first. Fails with "read_failed"
// when the wait itself fails.
Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout);

// Reads until end of file.
Result<std::string> read_all(int fd);

// Reads up to `n` bytes at `offset` (fewer only at end of file), looping
// over short reads and EINTR. Does not move the file offset.
Result<std::string> pread_full(int fd, off_t offset, std::size_t n);

// Reads a whole file (opened read-only, close-on-exec).
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// A pipe whose both ends are close-on-exec (pipe2 with O_CLOEXEC).
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};
Result<Pipe> make_pipe();

}  // namespace brimvale
