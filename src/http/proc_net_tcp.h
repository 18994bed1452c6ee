// The kernel's socket tables as /proc/net/tcp and /proc/net/tcp6 show
// them: the fallback of peer_identity.h where the kernel answers no socket
// diagnostics, and the rules both ways of looking share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimvale {

// One end of an IPv4 TCP connection, both numbers in host byte order.
struct TcpEnd {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// Whether the pair asked for names a listener: a remote end all zero.
constexpr bool listener_wanted(TcpEnd remote) noexcept { return remote.address == 0 && remote.port == 0; }

// Whether a socket found for the wanted pair names its owner. Only a socket
// some process holds has an inode; time-wait entries, request sockets and
// sockets their process has closed have none, and the kernel reports uid 0
// for the first two (time-wait entries also show their old state, so the
// state cannot tell them apart). A listener never answers for a connected
// pair, nor a connection for a listener.
bool socket_has_owner(unsigned state, std::uint64_t inode, bool want_listener) noexcept;

// The owner of the socket whose own end is `local` and whose remote end is
// `remote` in the text of /proc/net/tcp or /proc/net/tcp6 (the whole file;
// the lines of the two may be mixed). A listener is named with `remote`
// all zero; it then matches one bound to local.port on local.address or on
// 0.0.0.0. Nothing when no line names the pair with an owner.
std::optional<uid_t> owner_in_proc_net_tcp(std::string_view table, TcpEnd local, TcpEnd remote);

// The same for the table in the file at `path`, read up to the first line
// that names the owner. Nothing as well when the file cannot be read.
std::optional<uid_t> owner_in_proc_file(const char* path, TcpEnd local, TcpEnd remote);

}  // namespace brimvale
