// The IPv4 loopback address 127.0.0.1 with a port, as bind and connect
// take it (port 0 asks bind for a free port), and the same address as an
// IPv6 socket reaches it (::ffff:127.0.0.1).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace brimvale {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline sockaddr_in6 v4_mapped_loopback_address(std::uint16_t port) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr.s6_addr[10] = 0xff;
  addr.sin6_addr.s6_addr[11] = 0xff;
  addr.sin6_addr.s6_addr[12] = 127;
  addr.sin6_addr.s6_addr[15] = 1;
  return addr;
}

}  // namespace brimvale
