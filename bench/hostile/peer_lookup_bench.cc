// What finding the peer's account costs per accepted connection, beside
// two references measured the same way: reading the connection's two
// addresses (the floor of any look-up) and a whole loopback connection
// (connect, accept, close). The argument is how many other connections are
// open at the time, since the /proc/net/tcp fallback reads them all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "http/peer_identity.h"
#include "platform/loopback_address.h"

namespace {

// A listener, `others` open connections to it and one more whose accepted
// end is `accepted`; that one's client socket is of `family` (an AF_INET6
// one connects to ::ffff:127.0.0.1).
class Crowd {
 public:
  explicit Crowd(int others, int family = AF_INET) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = brimvale::loopback_address(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i <= others; ++i) {
      int client = i == others && family == AF_INET6 ? connect_v4_mapped() : connect_once();
      int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || server < 0) std::abort();
      fds_.push_back(client);
      fds_.push_back(server);
      accepted_ = server;
    }
  }
  ~Crowd() {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  int connect_once() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = brimvale::loopback_address(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
  }
  int connect_v4_mapped() const {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr = brimvale::v4_mapped_loopback_address(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
  }
  int listener() const { return listener_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  int accepted_ = -1;
  std::vector<int> fds_;
};

void BM_ReadAddresses(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    ::getsockname(crowd.accepted(), reinterpret_cast<sockaddr*>(&a), &la);
    ::getpeername(crowd.accepted(), reinterpret_cast<sockaddr*>(&b), &lb);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_ConnectAcceptClose(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int client = crowd.connect_once();
    int server = ::accept4(crowd.listener(), nullptr, nullptr, SOCK_CLOEXEC);
    ::close(server);
    ::close(client);
  }
}

void lookup(benchmark::State& state, brimvale::OwnerSource source) {
  Crowd crowd(static_cast<int>(state.range(0)));
  if (brimvale::connection_peer_owner(crowd.accepted(), source) != ::geteuid()) {
    state.SkipWithError("the look-up does not find this account");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::connection_peer_owner(crowd.accepted(), source));
}

void BM_PeerLookupNetlink(benchmark::State& state) { lookup(state, brimvale::OwnerSource::Netlink); }
void BM_PeerLookupProcNetTcp(benchmark::State& state) { lookup(state, brimvale::OwnerSource::ProcNetTcp); }
void BM_PeerIsSameAccount(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::peer_is_same_account(crowd.accepted()));
}

// A client of an IPv6 socket connected to ::ffff:127.0.0.1: the kernel
// answers for it as an AF_INET6 socket, in one look-up like any other.
void BM_PeerIsSameAccountV4Mapped(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)), AF_INET6);
  if (!brimvale::peer_is_same_account(crowd.accepted())) {
    state.SkipWithError("the look-up does not find this account");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(brimvale::peer_is_same_account(crowd.accepted()));
}

BENCHMARK(BM_ReadAddresses)->Arg(0)->Arg(1200);
BENCHMARK(BM_ConnectAcceptClose)->Arg(0)->Arg(1200);
BENCHMARK(BM_PeerIsSameAccount)->Arg(0)->Arg(1200);
BENCHMARK(BM_PeerIsSameAccountV4Mapped)->Arg(0)->Arg(1200);
BENCHMARK(BM_PeerLookupNetlink)->Arg(0)->Arg(1200);
BENCHMARK(BM_PeerLookupProcNetTcp)->Arg(0)->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
