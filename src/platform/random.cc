#include "platform/random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <vector>

#include "platform/ascii.h"

namespace brimvale {
namespace {

[[noreturn]] void random_source_failed() {
  static constexpr char kMessage[] = "Brimvale helper: the system random source failed\n";
  // Best effort: the process ends whether or not the message got out.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

// Where getrandom(2) is missing or filtered out (old kernels, some
// sandboxes), the random device is opened once and kept for the whole run.
long urandom_source(std::span<unsigned char> out) {
  static const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long system_source(std::span<unsigned char> out) {
  for (;;) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == ENOSYS || errno == EPERM) return urandom_source(out);
    if (errno != EINTR) return -1;
  }
}

}  // namespace

void fill_random_from(const RandomSource& source, std::span<unsigned char> out) {
  while (!out.empty()) {
    long n = source(out);
    if (n <= 0 || static_cast<std::size_t>(n) > out.size()) random_source_failed();
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

void fill_random(std::span<unsigned char> out) {
  // getrandom reads at most 32 MiB per call; the loop covers short reads.
  while (!out.empty()) {
    long n = system_source(out);
    if (n <= 0) random_source_failed();
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

std::string hex_text(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0f]);
  }
  return text;
}

std::string random_hex(std::size_t bytes) {
  if (bytes == 0) return {};
  unsigned char small[64];
  std::vector<unsigned char> large;
  std::span<unsigned char> buffer(small, bytes <= sizeof small ? bytes : 0);
  if (bytes > sizeof small) {
    large.resize(bytes);
    buffer = large;
  }
  fill_random(buffer);
  return hex_text(buffer);
}

}  // namespace brimvale
