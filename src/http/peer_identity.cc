#include "http/peer_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>

#include "platform/fd.h"

namespace brimvale {
namespace {

// The listening state as the kernel numbers it (include/net/tcp_states.h).
constexpr unsigned kListen = 10;

bool listener_wanted(TcpEnd remote) noexcept { return remote.address == 0 && remote.port == 0; }

// Whether a socket found for the wanted pair names its owner. Only a socket
// some process holds has an inode; time-wait entries, request sockets and
// sockets their process has closed have none, and the kernel reports uid 0
// for the first two (time-wait entries also show their old state, so the
// state cannot tell them apart). A listener never answers for a connected
// pair, nor a connection for a listener.
bool has_owner(unsigned state, std::uint64_t inode, bool want_listener) noexcept {
  return inode != 0 && (state == kListen) == want_listener;
}

// The kernel's answer to one exact look-up: the owner; a matching socket
// without one; no such socket; or no answer at all (no netlink, no
// descriptor, an error).
enum class Answer { Owner, NoOwner, NotFound, Unavailable };

struct Lookup {
  Answer answer = Answer::Unavailable;
  uid_t uid = 0;
};

// The IPv4 address of one address field of a socket-diagnostics answer. A
// socket of the AF_INET6 family names an IPv4 peer by its v4-mapped form
// (::ffff:a.b.c.d), and a dual-stack listener bound to :: listens on every
// IPv4 address as well; any other IPv6 address is no IPv4 end.
std::optional<std::uint32_t> diag_v4_address(const __be32 (&words)[4], std::uint8_t family) noexcept {
  if (family == AF_INET) return ntohl(words[0]);
  if (family != AF_INET6 || words[0] != 0 || words[1] != 0) return std::nullopt;
  if (words[2] == htonl(0xffff)) return ntohl(words[3]);
  if (words[2] == 0 && words[3] == 0) return 0;
  return std::nullopt;
}

bool same_pair(const inet_diag_msg& found, TcpEnd local, TcpEnd remote) noexcept {
  const inet_diag_sockid& id = found.id;
  if (ntohs(id.idiag_sport) != local.port || ntohs(id.idiag_dport) != remote.port) return false;
  const std::optional<std::uint32_t> src = diag_v4_address(id.idiag_src, found.idiag_family);
  const std::optional<std::uint32_t> dst = diag_v4_address(id.idiag_dst, found.idiag_family);
  if (!src || !dst || *dst != remote.address) return false;
  // A listener bound to 0.0.0.0 (or ::) also listens on the wanted address.
  return *src == local.address || (listener_wanted(remote) && *src == 0);
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// One SOCK_DIAG_BY_FAMILY request for the exact pair (not a dump).
DiagRequest diag_request(TcpEnd local, TcpEnd remote, std::uint32_t seq) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  request.body.id.idiag_src[0] = htonl(local.address);
  request.body.id.idiag_dst[0] = htonl(remote.address);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

Lookup read_diag_answer(const nlmsghdr* header, TcpEnd local, TcpEnd remote) {
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return {error->error == -ENOENT ? Answer::NotFound : Answer::Unavailable, 0};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The kernel answered, so the look-up works; an answer that is not for
  // the wanted pair names nobody, and sends no one to the slow table scan.
  if (!same_pair(*found, local, remote)) return {Answer::NoOwner, 0};
  if (!has_owner(found->idiag_state, found->idiag_inode, listener_wanted(remote))) return {Answer::NoOwner, 0};
  return {Answer::Owner, static_cast<uid_t>(found->idiag_uid)};
}

// One socket-diagnostics socket for the whole process, used under a lock.
// The kernel answers a request within the send, so the lock is held for
// two short system calls, and no connection pays for opening and closing
// a netlink socket (most of a look-up's cost otherwise). Sequence numbers
// keep a late answer to an earlier request from being taken for this one.
class DiagSocket {
 public:
  Lookup lookup(TcpEnd local, TcpEnd remote) {
    std::lock_guard lock(mutex_);
    if (!fd_) fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_) return {};
    const std::uint32_t seq = ++seq_;
    DiagRequest request = diag_request(local, remote, seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
      fd_.reset();  // start afresh next time
      return {};
    }
    for (;;) {
      ssize_t got;
      do {
        got = ::recv(fd_.get(), buffer_, sizeof buffer_, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      // Nothing waiting means the kernel did not answer.
      if (got <= 0) return {};
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer_);
      int remaining = static_cast<int>(got);
      if (!NLMSG_OK(header, remaining)) return {};
      if (header->nlmsg_seq == seq) return read_diag_answer(header, local, remote);
    }
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
  std::uint32_t seq_ = 0;
  alignas(nlmsghdr) char buffer_[8192];
};

Lookup netlink_lookup(TcpEnd local, TcpEnd remote) {
  // Never destroyed: detached connection threads may look up to the end.
  static DiagSocket* const socket = new DiagSocket;
  return socket->lookup(local, remote);
}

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
  if (!address_matches || !has_owner(entry->state, entry->inode, want_listener)) return std::nullopt;
  return entry->uid;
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

std::optional<TcpEnd> socket_end(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || len != sizeof addr || addr.sin_family != AF_INET) return std::nullopt;
  return tcp_end(addr);
}

// The account the helper runs as, read as the process starts.
const uid_t helper_euid = ::geteuid();

}  // namespace

TcpEnd tcp_end(const sockaddr_in& addr) noexcept { return TcpEnd{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)}; }

std::optional<uid_t> owner_in_proc_net_tcp(std::string_view table, TcpEnd local, TcpEnd remote) {
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (auto owner = owner_in_proc_line(line, local, remote)) return owner;
  }
  return std::nullopt;
}

// IPv4 sockets first, then the IPv6 sockets that hold an IPv4 pair.
static std::optional<uid_t> owner_from_proc(TcpEnd local, TcpEnd remote) {
  if (auto owner = owner_in_proc_file("/proc/net/tcp", local, remote)) return owner;
  return owner_in_proc_file("/proc/net/tcp6", local, remote);
}

std::optional<uid_t> tcp_socket_owner(TcpEnd local, TcpEnd remote, OwnerSource source) {
  if (source == OwnerSource::ProcNetTcp) return owner_from_proc(local, remote);
  Lookup found = netlink_lookup(local, remote);
  if (found.answer == Answer::Owner) return found.uid;
  if (found.answer == Answer::NoOwner || source == OwnerSource::Netlink) return std::nullopt;
  return owner_from_proc(local, remote);
}

std::optional<uid_t> connection_peer_owner(int fd, OwnerSource source) {
  std::optional<TcpEnd> ours = socket_end(fd, false);
  std::optional<TcpEnd> theirs = socket_end(fd, true);
  if (!ours || !theirs) return std::nullopt;
  return connection_peer_owner(*ours, *theirs, source);
}

std::optional<uid_t> connection_peer_owner(TcpEnd ours, TcpEnd theirs, OwnerSource source) {
  if (source == OwnerSource::ProcNetTcp) return owner_from_proc(theirs, ours);
  Lookup found = netlink_lookup(theirs, ours);
  if (found.answer == Answer::Owner) return found.uid;
  if (found.answer == Answer::NoOwner || source == OwnerSource::Netlink) return std::nullopt;
  // "No such socket" is the truth when the kernel can see our own end of
  // the connection: the peer's socket is gone. Only a kernel that sees
  // neither (no TCP diagnostics) sends the search to the /proc tables,
  // which are slow with many sockets open.
  if (found.answer == Answer::NotFound) {
    Answer own = netlink_lookup(ours, theirs).answer;
    if (own == Answer::Owner || own == Answer::NoOwner) return std::nullopt;
  }
  return owner_from_proc(theirs, ours);
}

bool peer_is_same_account(int fd) {
  std::optional<uid_t> owner = connection_peer_owner(fd);
  return owner && *owner == helper_euid;
}

bool peer_is_same_account(TcpEnd ours, TcpEnd theirs) {
  std::optional<uid_t> owner = connection_peer_owner(ours, theirs);
  return owner && *owner == helper_euid;
}

std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
  return tcp_socket_owner(TcpEnd{INADDR_LOOPBACK, port}, TcpEnd{});
}

}  // namespace brimvale
