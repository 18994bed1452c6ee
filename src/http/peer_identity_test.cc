// ctest-label: threads
#include "http/peer_identity.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/loopback_address.h"

namespace brimvale {
namespace {

constexpr uid_t kOtherAccount = 65534;
constexpr OwnerSource kSources[] = {OwnerSource::Netlink, OwnerSource::ProcNetTcp, OwnerSource::Any};

const char* source_name(OwnerSource source) {
  switch (source) {
    case OwnerSource::Netlink: return "netlink";
    case OwnerSource::ProcNetTcp: return "/proc/net/tcp";
    case OwnerSource::Any: return "any";
  }
  return "?";
}

// A TCP socket created under another file-system uid: the kernel records
// that uid as the socket's owner, as if another account had made it.
// Needs root; otherwise the socket is this account's.
UniqueFd socket_owned_by(uid_t owner, int family = AF_INET) {
  const uid_t before = static_cast<uid_t>(::setfsuid(owner));
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)::setfsuid(before);
  return fd;
}

UniqueFd listen_on_loopback(UniqueFd fd) {
  sockaddr_in addr = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A listener of this account, a client socket `client` connected to it and
// the accepted end.
struct Connection {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd accepted;
};

// `client` may be an IPv4 or an IPv6 socket; an IPv6 one connects to the
// v4-mapped loopback address.
Connection connect_through(UniqueFd client) {
  Connection c;
  c.listener = listen_on_loopback(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!c.listener || !client) return c;
  const std::uint16_t port = port_of(c.listener.get());
  sockaddr_in addr = loopback_address(port);
  sockaddr_in6 addr6 = v4_mapped_loopback_address(port);
  sockaddr_storage family{};
  socklen_t len = sizeof family;
  (void)::getsockname(client.get(), reinterpret_cast<sockaddr*>(&family), &len);
  const int rc = family.ss_family == AF_INET6
                     ? ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                     : ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) return c;
  c.client = std::move(client);
  c.accepted = UniqueFd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

bool running_as_root() { return ::geteuid() == 0; }

// The accounts a test can own a client socket as: this one, and another
// when running as root.
struct OwnerCase {
  const char* what;
  uid_t owner;
};
std::vector<OwnerCase> owner_cases() {
  std::vector<OwnerCase> cases{{"this account", ::geteuid()}};
  if (running_as_root()) cases.push_back({"another account", kOtherAccount});
  return cases;
}

TEST(PeerIdentity, PeerOfAConnectionFromThisAccountIsThisAccount) {
  Connection c = connect_through(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  ASSERT_TRUE(c.accepted);
  for (OwnerSource source : kSources) {
    EXPECT_EQ(connection_peer_owner(c.accepted.get(), source), ::geteuid()) << source_name(source);
  }
  EXPECT_TRUE(peer_is_same_account(c.accepted.get()));
  // The listener is no peer: asking from the client's side names the
  // accepted socket, which is ours as well.
  EXPECT_EQ(connection_peer_owner(c.client.get()), ::geteuid());
}

TEST(PeerIdentity, PeerOfAConnectionFromAnotherAccountIsThatAccount) {
  if (!running_as_root()) GTEST_SKIP() << "making another account's socket needs root";
  Connection c = connect_through(socket_owned_by(kOtherAccount));
  ASSERT_TRUE(c.accepted);
  for (OwnerSource source : kSources) {
    EXPECT_EQ(connection_peer_owner(c.accepted.get(), source), kOtherAccount) << source_name(source);
  }
  EXPECT_FALSE(peer_is_same_account(c.accepted.get()));
}

// An IPv6 client of the IPv4 listener (connected to ::ffff:127.0.0.1): the
// kernel answers for an AF_INET6 socket with v4-mapped addresses, and the
// fallback finds it in /proc/net/tcp6.
TEST(PeerIdentity, PeerOverAV4MappedIpv6SocketIsItsAccount) {
  for (const OwnerCase& c : owner_cases()) {
    Connection conn = connect_through(socket_owned_by(c.owner, AF_INET6));
    ASSERT_TRUE(conn.accepted) << c.what;
    for (OwnerSource source : kSources) {
      EXPECT_EQ(connection_peer_owner(conn.accepted.get(), source), c.owner) << c.what << ", " << source_name(source);
    }
    EXPECT_EQ(peer_is_same_account(conn.accepted.get()), c.owner == ::geteuid()) << c.what;
  }
}

// A client that has closed its socket leaves an entry without an owner
// (which the kernel shows with uid 0, the uid a root helper runs as).
TEST(PeerIdentity, PeerThatClosedItsSocketHasNoOwner) {
  Connection c = connect_through(socket_owned_by(kOtherAccount));
  ASSERT_TRUE(c.accepted);
  c.client.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (connection_peer_owner(c.accepted.get()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (OwnerSource source : kSources) {
    EXPECT_EQ(connection_peer_owner(c.accepted.get(), source), std::nullopt) << source_name(source);
  }
  EXPECT_FALSE(peer_is_same_account(c.accepted.get()));
}

// Connection threads look up at the same time, through one shared socket.
TEST(PeerIdentity, ConcurrentLookUpsEachGetTheirOwnAnswer) {
  Connection ours = connect_through(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  Connection theirs = connect_through(socket_owned_by(kOtherAccount));
  ASSERT_TRUE(ours.accepted && theirs.accepted);
  const std::optional<uid_t> their_owner = connection_peer_owner(theirs.accepted.get());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool mine = (t + i) % 2 == 0;
        auto owner = connection_peer_owner(mine ? ours.accepted.get() : theirs.accepted.get());
        if (owner != (mine ? std::optional<uid_t>(::geteuid()) : their_owner)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PeerIdentity, NotAConnectedSocket) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connection_peer_owner(unconnected.get()), std::nullopt);
  EXPECT_FALSE(peer_is_same_account(unconnected.get()));
  EXPECT_FALSE(peer_is_same_account(-1));
}

TEST(PeerIdentity, ListenerOwner) {
  UniqueFd ours = listen_on_loopback(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  ASSERT_TRUE(ours);
  EXPECT_EQ(loopback_listener_owner(port_of(ours.get())), ::geteuid());
  // A client connected to it does not make the port a listener of its own.
  Connection c = connect_through(UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  ASSERT_TRUE(c.accepted);
  const std::uint16_t client_port = port_of(c.client.get());
  EXPECT_EQ(loopback_listener_owner(client_port), std::nullopt);

  const std::uint16_t closed_port = port_of(ours.get());
  ours.reset();
  EXPECT_EQ(loopback_listener_owner(closed_port), std::nullopt);

  if (!running_as_root()) return;
  UniqueFd theirs = listen_on_loopback(socket_owned_by(kOtherAccount));
  ASSERT_TRUE(theirs);
  const std::uint16_t port = port_of(theirs.get());
  EXPECT_EQ(loopback_listener_owner(port), kOtherAccount);
}

}  // namespace
}  // namespace brimvale
