/*
 * Keeps a mkdtemp directory for the object's lifetime and passes file work on to the shared
 * helpers, with paths joined to path_. A failed mkdtemp throws, so an existing TempDir has had its
 * directory made. free_port stands apart and uses no directory.
 */
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/loopback_address.h"

namespace brimvale::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/brimvale-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode must be restored before the next increment, which opens the directory. Links are
    // skipped because chmod would follow them to their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& relative, std::string_view bytes,
                                          unsigned mode) const {
  std::filesystem::path full = path_ / relative;
  // The qualifier is needed because the member write_file hides the free function.
  testing::write_file(full, bytes, mode);
  return full;
}

std::string TempDir::read_file(const std::filesystem::path& relative) const {
  return read_whole_file(path_ / relative);
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& relative) const {
  std::error_code ec;
  std::filesystem::create_directories(path_ / relative, ec);
  return path_ / relative;
}

// Binding to port 0 lets the kernel choose, and getsockname reveals the choice. Returns 0 on
// failure; nothing reserves the port afterwards, so bind it soon.
unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace brimvale::testing
