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

#include "http/proc_net_tcp.h"
#include "platform/fd.h"

namespace brimvale {
namespace {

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
  if (!socket_has_owner(found->idiag_state, found->idiag_inode, listener_wanted(remote))) return {Answer::NoOwner, 0};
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

std::optional<TcpEnd> socket_end(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || len != sizeof addr || addr.sin_family != AF_INET) return std::nullopt;
  return TcpEnd{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

// The account the helper runs as, read as the process starts.
const uid_t helper_euid = ::geteuid();

// IPv4 sockets first, then the IPv6 sockets that hold an IPv4 pair.
std::optional<uid_t> owner_from_proc(TcpEnd local, TcpEnd remote) {
  if (auto owner = owner_in_proc_file("/proc/net/tcp", local, remote)) return owner;
  return owner_in_proc_file("/proc/net/tcp6", local, remote);
}

// The owner of the peer socket of the connection whose own end is `ours`
// and whose peer is at `theirs`.
std::optional<uid_t> peer_owner(TcpEnd ours, TcpEnd theirs, OwnerSource source) {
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

}  // namespace

std::optional<uid_t> connection_peer_owner(int fd, OwnerSource source) {
  std::optional<TcpEnd> ours = socket_end(fd, false);
  std::optional<TcpEnd> theirs = socket_end(fd, true);
  if (!ours || !theirs) return std::nullopt;
  return peer_owner(*ours, *theirs, source);
}

bool peer_is_same_account(int fd) {
  std::optional<uid_t> owner = connection_peer_owner(fd);
  return owner && *owner == helper_euid;
}

std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
  const TcpEnd local{INADDR_LOOPBACK, port};
  Lookup found = netlink_lookup(local, TcpEnd{});
  if (found.answer == Answer::Owner) return found.uid;
  if (found.answer == Answer::NoOwner) return std::nullopt;
  return owner_from_proc(local, TcpEnd{});
}

}  // namespace brimvale
