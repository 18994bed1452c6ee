/*
 * Gives start-up its separate steps: reading a port, probing for a helper that already answers
 * there, binding the loopback listener, locating the panel, deleting old files and making room for
 * descriptors. The functions share no state in memory, but the descriptor steps change the whole
 * process. Failures come back as an empty value, an error or false, while the clean-up and
 * descriptor steps are best effort and report nothing.
 */
#include "main/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "http/peer_identity.h"
#include "json/utf8.h"
#include "platform/dir_entries.h"
#include "platform/fd.h"
#include "platform/loopback_address.h"

namespace brimvale {
namespace {

// A blocking TCP connection to 127.0.0.1:port made within `timeout`.
std::optional<UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking only for the connect, so that poll can bound the wait.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connect also makes the socket writable.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return std::nullopt;
  }
  // Back to blocking, because the receive timeout set later has no effect on a non-blocking
  // socket, where recv returns at once.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

// Follows symbolic links, so a link to a regular file counts; a missing path answers false.
bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Accepts digits with at most one leading '+': "+8080" gives 8080 and "0080" gives 80, while "",
// "+", "-1" and "80 " give nothing. Zero is accepted.
std::optional<std::uint16_t> parse_port_setting(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and at most 655359
    // after it, far from overflowing 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Answers true only when the connect succeeds, the listener belongs to this process's effective
// user and the reply contains the helper's name. Each other outcome, a timeout included, is false.
bool helper_answers_on(std::uint16_t port, std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds read_timeout) {
  std::optional<UniqueFd> fd = connect_loopback(port, connect_timeout);
  if (!fd) return false;
  // Another account's server is not our helper, whatever it answers.
  std::optional<uid_t> owner = loopback_listener_owner(port);
  if (!owner || *owner != ::geteuid()) return false;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
  // applies to each recv, not to the whole answer, and 0 would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = read_timeout.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL);
  // Bounded, so a server that never stops talking cannot hold start-up.
  constexpr std::size_t kMaxAnswer = 64 * 1024;
  std::string answer;
  char buffer[4096];
  while (answer.size() < kMaxAnswer) {
    ssize_t got = ::recv(fd->get(), buffer, std::min(sizeof buffer, kMaxAnswer - answer.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    // The server closing, a timeout and an error all end the reading; what has arrived by then is
    // still examined.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return is_valid_utf8(answer) && answer.find("brimvale-resolve-helper") != std::string::npos;
}

// Port 0 lets the kernel choose a free port, which bound_port then reports. The socket is returned
// in blocking mode, while run_main_loop expects a non-blocking listener.
Result<UniqueFd> bind_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket_failed");
  // Lets a restarted helper bind while connections of the previous one linger in TIME_WAIT. On
  // Linux it does not let two listeners share the port.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind_failed");
  if (::listen(fd.get(), kListenBacklog) != 0) return fail("bind_failed");
  return fd;
}

std::optional<std::uint16_t> bound_port(int fd) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

std::string panel_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/open"; }

// An explicit setting is final: without an index.html there, found stays false and the built-in
// places are not tried. looked lists the places considered.
PanelSearch find_panel_dir(const std::optional<std::string>& setting, const std::filesystem::path& exe_dir) {
  PanelSearch search;
  if (setting) {
    search.dir = std::filesystem::path(*setting);
    search.looked = {search.dir};
    search.found = regular_file(search.dir / "index.html");
    return search;
  }
  search.looked = {
      exe_dir / "../Resources/panel",
      exe_dir / "panel",
      exe_dir / "../share/brimvale-resolve/panel",
  };
  // The order matters: the first directory with an index.html wins.
  for (const auto& candidate : search.looked) {
    if (regular_file(candidate / "index.html")) {
      search.dir = candidate;
      search.found = true;
      return search;
    }
  }
  // Nothing matched, so dir is only a default and callers must test found.
  search.dir = exe_dir / "panel";
  return search;
}

std::filesystem::path executable_dir() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a completely filled buffer is treated as a
  // failure. An empty path means the directory is unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  // For "/helper" the text before the slash is empty, which would read as failure, so the root is
  // returned explicitly.
  if (slash == 0) return std::filesystem::path("/");
  return std::filesystem::path(buffer.substr(0, slash));
}

void remove_stale_files(const std::filesystem::path& dir, timespec cutoff) {
  Result<UniqueFd> dfd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) return;
  Result<std::vector<std::string>> names = dir_entry_names(dfd->get());
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    // A symbolic link is judged by its own age, and unlinking removes the link, not its target.
    if (::fstatat(dfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Nanoseconds decide only when the seconds are equal; a file exactly at the cutoff stays.
    const bool older = st.st_mtim.tv_sec < cutoff.tv_sec ||
                       (st.st_mtim.tv_sec == cutoff.tv_sec && st.st_mtim.tv_nsec < cutoff.tv_nsec);
    // unlinkat without AT_REMOVEDIR leaves directories alone.
    if (older) (void)::unlinkat(dfd->get(), name.c_str(), 0);
  }
}

// Uses the wall clock because file modification times are on it; a monotonic clock could not be
// compared with them.
timespec stale_file_cutoff() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= kStaleFileAgeSecs;
  return now;
}

// Raising the soft limit up to the hard limit needs no privilege. If it fails, the old limit stays
// in force.
void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Duplicating a descriptor to number count - 1 makes the kernel grow the table in one go, ahead of
// the connections that will need it.
void reserve_descriptor_table(int count) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The highest number allowed is the limit minus one: with a limit of 1024 and a count of 4096,
  // descriptor 1023 is requested. Raising the limit therefore has to come first to get the full
  // size.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(count)) {
    count = static_cast<int>(limit.rlim_cur);
  }
  if (count <= 1) return;
  Result<UniqueFd> null = open_fd("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!null) return;
  // Closed at once; the room it made stays.
  UniqueFd high(::fcntl(null->get(), F_DUPFD_CLOEXEC, count - 1));
}

}  // namespace brimvale
