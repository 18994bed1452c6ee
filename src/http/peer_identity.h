// Which account owns the other end of a loopback TCP connection.
//
// The listener is on 127.0.0.1, which every account on the machine can
// reach, and GET /open hands out the token to whoever asks. So the helper
// serves only connections whose peer socket belongs to its own account:
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) are asked
// for the one TCP socket with the exact address pair, over one netlink
// socket the process keeps. Only when the kernel gives no such answer at all
// (no netlink, no TCP diagnostics) are /proc/net/tcp and /proc/net/tcp6
// read instead, up to the first line that names the owner. An answer that
// names no owner is final: a connection from nobody known is refused at
// once, without a scan whose cost any account could make the helper pay.
// Safe to call from any thread. A socket's owner is the account that
// created it, so a peer cannot pass itself off as another account.
//
// The peer may hold an IPv6 socket connected to ::ffff:127.0.0.1; the
// kernel then reports it as an AF_INET6 socket with v4-mapped addresses,
// which counts as the same IPv4 pair.
//
// Sockets that no longer belong to a process (TIME_WAIT, a half-open
// request socket) carry no owner: the kernel reports uid 0 for them, so
// such a match counts as no owner at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace brimvale {

// Whether the peer of the connected socket `fd` (IPv4 TCP) belongs to the
// account the helper runs as (its effective uid, read once when the process
// starts; the helper never changes it). False when the owner is unknown,
// and when the peer has closed its socket.
bool peer_is_same_account(int fd);

// The account owning the socket that listens on 127.0.0.1:`port`.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port);

// For tests and the benchmark: the account owning the socket at the other
// end of `fd` (the peer's socket has the peer's address as its own end and
// ours as its remote end), looked up where `source` says.
enum class OwnerSource { Netlink, ProcNetTcp, Any };
std::optional<uid_t> connection_peer_owner(int fd, OwnerSource source = OwnerSource::Any);

}  // namespace brimvale
