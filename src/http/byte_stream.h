// The byte stream a connection is served over. The request reader and the
// answer writers only see this interface, so they run over a socket in the
// helper and over bytes in memory in tests and the fuzzer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brimvale {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to `n` (> 0) bytes. Returns how many were read, 0 at end of
  // input, or an error ("read_timeout", "read_failed"). An interrupted read
  // is retried inside.
  virtual Result<std::size_t> read_some(char* buffer, std::size_t n) = 0;

  // Writes all of `bytes` or fails with "write_failed". `more` says that
  // another write follows at once, so a socket may hold this one back to
  // send both in one segment.
  virtual Result<void> write_all(std::string_view bytes, bool more = false) = 0;

  // The connected socket behind the stream, for sending a file range
  // straight from the file; -1 when there is none.
  virtual int socket_fd() const noexcept { return -1; }

  // From now on reads fail with "read_timeout" once `deadline` has passed,
  // however much each one got before; nothing: reads wait as long as the
  // stream itself lets them. A stream of bytes in memory never waits.
  virtual void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
    (void)deadline;
  }
};

// A connected socket. Does not own the descriptor. Writes use MSG_NOSIGNAL.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) noexcept : fd_(fd) {}
  Result<std::size_t> read_some(char* buffer, std::size_t n) override;
  Result<void> write_all(std::string_view bytes, bool more = false) override;
  int socket_fd() const noexcept override { return fd_; }
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept override {
    deadline_ = deadline;
  }

 private:
  // Waits until the socket has something to read, or fails once the
  // deadline has passed.
  Result<void> wait_readable() const;

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Input given up front, handed out in chunks of at most `chunk` bytes (to
// exercise every buffer boundary), then end of input or, if `fail_at_end`,
// a read error. Everything written is collected in `output`.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input, std::size_t chunk = 1 << 20, bool fail_at_end = false)
      : input_(std::move(input)), chunk_(chunk == 0 ? 1 : chunk), failAtEnd_(fail_at_end) {}

  Result<std::size_t> read_some(char* buffer, std::size_t n) override;
  Result<void> write_all(std::string_view bytes, bool more = false) override;

  const std::string& output() const noexcept { return output_; }
  // How many bytes of the input were consumed.
  std::size_t consumed() const noexcept { return pos_; }
  // Sizes of the single writes, in order.
  const std::vector<std::size_t>& writes() const noexcept { return writes_; }

 private:
  std::string input_;
  std::size_t chunk_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
  std::string output_;
  std::vector<std::size_t> writes_;
};

}  // namespace brimvale
