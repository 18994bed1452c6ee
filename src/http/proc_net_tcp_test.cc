#include "http/proc_net_tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "platform/loopback_address.h"

namespace brimvale {
namespace {

// The fallback's reading of /proc/net/tcp and /proc/net/tcp6, on lines in
// their exact layouts.
TEST(ProcNetTcp, FindsTheLiveSocketOfThePair) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   501        0 1001 1 0 100 0\n"
      "   1: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000   502        0 1002 1 0 100 0\n"
      // An earlier connection of the same pair, now in time-wait (uid 0, no inode).
      "   2: 0100007F:C350 0100007F:1F91 06 00000000:00000000 03:000008B4 00000000     0        0 0 3 0\n"
      "   3: 0100007F:C350 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  1000        0 1003 1 0 20 4\n"
      "   4: 0200007F:C351 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  1001        0 1004 1 0 20 4\n"
      // A closed client's socket: the process is gone, so is the inode.
      "   5: 0100007F:C352 0100007F:1F91 05 00000000:00000000 00:00000000 00000000  1002        0 0 1 0 20 4\n"
      "   6: garbage\n"
      "   7: 0100007F:C353 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  12x        0 1005 1 0\n"
      "   8: 0100007F:C354 0100007F:1F91\n"
      // Lines of /proc/net/tcp6: sockets of an IPv4 pair show it in the
      // v4-mapped form, and a dual-stack listener on :: listens on IPv4 too.
      "   0: 00000000000000000000000000000000:1F92 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   601        0 2001 1 0 100 0\n"
      "   1: 0000000000000000FFFF00000100007F:C360 0000000000000000FFFF00000100007F:1F91 01 00000000:00000000 "
      "00:00000000 00000000  1010        0 2002 1 0 20 4\n"
      // ::1, the IPv6 loopback: no IPv4 end.
      "   2: 00000000000000000000000001000000:C361 00000000000000000000000001000000:1F91 01 00000000:00000000 "
      "00:00000000 00000000  1011        0 2003 1 0 20 4\n";
  constexpr std::uint32_t kLo = INADDR_LOOPBACK;
  struct Case {
    const char* what;
    TcpEnd local;
    TcpEnd remote;
    std::optional<uid_t> owner;
  } cases[] = {
      {"live socket after a time-wait entry of the pair", {kLo, 0xC350}, {kLo, 0x1F91}, 1000},
      {"other loopback address", {kLo + 1, 0xC351}, {kLo, 0x1F91}, 1001},
      {"address must match exactly", {kLo, 0xC351}, {kLo, 0x1F91}, std::nullopt},
      {"closed socket has no owner", {kLo, 0xC352}, {kLo, 0x1F91}, std::nullopt},
      {"bad uid field", {kLo, 0xC353}, {kLo, 0x1F91}, std::nullopt},
      {"truncated line", {kLo, 0xC354}, {kLo, 0x1F91}, std::nullopt},
      {"remote end must match", {kLo, 0xC350}, {kLo, 0x1F92}, std::nullopt},
      {"listener on 0.0.0.0 listens on loopback", {kLo, 0x1F90}, {}, 501},
      {"listener on 127.0.0.1", {kLo, 0x1F91}, {}, 502},
      {"a connection is no listener", {kLo, 0xC350}, {}, std::nullopt},
      {"a listener is no connection", {kLo, 0x1F91}, {kLo, 0xC350}, std::nullopt},
      {"v4-mapped connection", {kLo, 0xC360}, {kLo, 0x1F91}, 1010},
      {"dual-stack listener on ::", {kLo, 0x1F92}, {}, 601},
      {"::1 is not 127.0.0.1", {kLo, 0xC361}, {kLo, 0x1F91}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner_in_proc_net_tcp(table, c.local, c.remote), c.owner) << c.what;
  }
  EXPECT_EQ(owner_in_proc_net_tcp("", TcpEnd{kLo, 1}, TcpEnd{}), std::nullopt);
}

// The real table names a listener of another account (made under its
// file-system uid, which needs root) and one of this account.
TEST(ProcNetTcp, TheFileNamesTheListenersOwner) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const uid_t before = static_cast<uid_t>(::setfsuid(owner));
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)::setfsuid(before);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const TcpEnd end{INADDR_LOOPBACK, ntohs(addr.sin_port)};
  EXPECT_EQ(owner_in_proc_file("/proc/net/tcp", end, TcpEnd{}), owner);
  EXPECT_EQ(owner_in_proc_file("/proc/net/no-such-table", end, TcpEnd{}), std::nullopt);
}

}  // namespace
}  // namespace brimvale
