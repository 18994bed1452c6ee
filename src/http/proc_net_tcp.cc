#include "http/proc_net_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <charconv>
#include <string>
#include <system_error>

#include "platform/fd.h"

namespace brimvale {
namespace {

// The listening state as the kernel numbers it (include/net/tcp_states.h).
constexpr unsigned kListen = 10;

template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && ec == std::errc{} && ptr == text.data() + text.size();
}

// "0100007F:1F90" as /proc/net/tcp writes an address and port: the
// address is the network-order word printed as a host integer. In
// /proc/net/tcp6 the address is four such words; of those only the
// v4-mapped form (::ffff:a.b.c.d) and the any address (::, which a
// dual-stack listener binds) name an IPv4 end.
std::optional<TcpEnd> parse_proc_end(std::string_view text) {
  const std::size_t colon = text.size() == 13 ? 8 : text.size() == 37 ? 32 : 0;
  if (colon == 0 || text[colon] != ':') return std::nullopt;
  std::uint32_t words[4] = {};
  const std::size_t count = colon / 8;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t raw = 0;
    if (!parse_number(text.substr(i * 8, 8), raw, 16)) return std::nullopt;
    words[i] = ntohl(raw);
  }
  std::uint16_t port = 0;
  if (!parse_number(text.substr(colon + 1), port, 16)) return std::nullopt;
  if (count == 1) return TcpEnd{words[0], port};
  if (words[0] != 0 || words[1] != 0) return std::nullopt;
  if (words[2] == 0xffff) return TcpEnd{words[3], port};
  if (words[2] == 0 && words[3] == 0) return TcpEnd{0, port};
  return std::nullopt;
}

// The next field of `line` separated by blanks, removed from the line.
std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

struct ProcLine {
  TcpEnd local;
  TcpEnd remote;
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
std::optional<ProcLine> parse_proc_line(std::string_view line) {
  std::string_view slot = next_field(line);
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  auto local = parse_proc_end(next_field(line));
  auto remote = parse_proc_end(next_field(line));
  std::string_view state_text = next_field(line);
  (void)next_field(line);
  (void)next_field(line);
  (void)next_field(line);
  std::string_view uid_text = next_field(line);
  (void)next_field(line);
  std::string_view inode_text = next_field(line);
  unsigned state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  if (!local || !remote || !parse_number(state_text, state, 16) || !parse_number(uid_text, uid, 10) ||
      !parse_number(inode_text, inode, 10)) {
    return std::nullopt;
  }
  return ProcLine{*local, *remote, state, static_cast<uid_t>(uid), inode};
}

// The owner one table line names for the pair: nothing when the line is
// of another pair, or of this pair without an owner (the same pair may show
// up once more as a time-wait entry of an earlier connection; only a live
// socket names the owner).
std::optional<uid_t> owner_in_proc_line(std::string_view line, TcpEnd local, TcpEnd remote) {
  const bool want_listener = listener_wanted(remote);
  auto entry = parse_proc_line(line);
  if (!entry || entry->local.port != local.port || !(entry->remote == remote)) return std::nullopt;
  const bool address_matches = entry->local.address == local.address || (want_listener && entry->local.address == 0);
  if (!address_matches || !socket_has_owner(entry->state, entry->inode, want_listener)) return std::nullopt;
  return entry->uid;
}

}  // namespace

bool socket_has_owner(unsigned state, std::uint64_t inode, bool want_listener) noexcept {
  return inode != 0 && (state == kListen) == want_listener;
}

std::optional<uid_t> owner_in_proc_net_tcp(std::string_view table, TcpEnd local, TcpEnd remote) {
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (auto owner = owner_in_proc_line(line, local, remote)) return owner;
  }
  return std::nullopt;
}

// Reads the table at `path` piece by piece and stops at the first line that
// names the pair's owner, so a table of many thousand entries is read whole
// only when the pair is not in it.
std::optional<uid_t> owner_in_proc_file(const char* path, TcpEnd local, TcpEnd remote) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string pending;
  char buffer[16384];
  for (;;) {
    auto got = read_some(fd->get(), buffer, sizeof buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return owner_in_proc_line(pending, local, remote);
    pending.append(buffer, *got);
    std::string_view rest = pending;
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      if (auto owner = owner_in_proc_line(rest.substr(0, end), local, remote)) return owner;
      rest.remove_prefix(end + 1);
    }
    pending.erase(0, pending.size() - rest.size());
  }
}

}  // namespace brimvale
