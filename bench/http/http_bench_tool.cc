// Measurements for bench/http/run that need more precision than a shell:
//   http_bench_tool roundtrip PORT COUNT
//       COUNT sequential GET /ping, each on a fresh connection; prints the
//       median and p99 round trip in microseconds.
//   http_bench_tool startup BINARY COUNT
//       starts BINARY COUNT times (fresh HOME, a free port, --no-browser)
//       and prints the median and worst time from exec to the first
//       answer of GET /ping, in milliseconds.
//   http_bench_tool idle PID PORT COUNT
//       prints the RSS of PID, then opens COUNT idle connections to PORT
//       and prints the RSS again and the growth per connection.
//   http_bench_tool interleaved COUNT PORT...
//       COUNT rounds of one fresh-connection GET /ping to each PORT in
//       turn (the order rotating each round); prints one line per PORT:
//       median and p99 round trip in microseconds.
//   http_bench_tool burst PORT COUNT
//       opens COUNT connections to PORT back to back, then sends GET /ping
//       on each and reads every answer; prints the milliseconds until all
//       were connected and until all were answered. Fails unless every
//       answer is the whole 200 /ping answer.
//   http_bench_tool bare-server PORT
//       serves GET /ping on 127.0.0.1:PORT until killed, as little as a
//       server that sleeps between connections can do: one thread, a
//       blocking accept, one read of the request, one write of the answer,
//       close. The floor under any such server's round trip.
//   http_bench_tool after-burst PID PORT COUNT SETTLE_SECONDS
//       prints the RSS of PID (KiB), runs a burst of COUNT connections,
//       waits until PID is down to the threads it had before (at most
//       SETTLE_SECONDS) and prints the RSS and thread count again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_client.h"

extern char** environ;

namespace {

using bench::connect_to;
using bench::free_port;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPingBody = R"({"app":"brimvale-resolve-helper"})";

std::string ping_request(unsigned short port) {
  return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// Sends GET /ping on the connected `fd`, reads the answer and closes `fd`;
// true when the whole 200 answer with the /ping body came.
bool ping_on(int fd, unsigned short port) {
  std::string request = ping_request(port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200") && answer.ends_with(kPingBody) &&
         answer.find("\r\nContent-Length: " + std::to_string(kPingBody.size()) + "\r\n") != std::string::npos;
}

// One GET /ping on a fresh connection; true when the whole 200 answer came.
bool ping_once(unsigned short port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  return ping_on(fd, port);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS"); }

void raise_open_files() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int roundtrip(unsigned short port, int count) {
  std::vector<double> us;
  for (int i = 0; i < 50; ++i) ping_once(port);  // warm up
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (!ping_once(port)) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("%.1f %.1f\n", percentile(us, 0.5), percentile(us, 0.99));
  return 0;
}

int interleaved(int count, const std::vector<unsigned short>& ports) {
  std::vector<std::vector<double>> us(ports.size());
  for (int i = 0; i < 50; ++i) {
    for (unsigned short port : ports) ping_once(port);  // warm up
  }
  for (int i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < ports.size(); ++k) {
      const std::size_t side = (k + static_cast<std::size_t>(i)) % ports.size();
      auto start = Clock::now();
      if (!ping_once(ports[side])) {
        std::fprintf(stderr, "request %d to port %u failed\n", i, ports[side]);
        return 1;
      }
      us[side].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  for (const auto& side : us) std::printf("%.1f %.1f\n", percentile(side, 0.5), percentile(side, 0.99));
  return 0;
}

struct BurstTimes {
  double connected_ms = 0;
  double answered_ms = 0;
};

// COUNT connections back to back, then a /ping on each; nothing when a
// connection or an answer failed.
std::optional<BurstTimes> burst_once(unsigned short port, int count) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      for (int open : fds) ::close(open);
      return std::nullopt;
    }
    fds.push_back(fd);
  }
  BurstTimes times;
  times.connected_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  int failed = 0;
  for (int fd : fds) failed += ping_on(fd, port) ? 0 : 1;
  times.answered_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (failed != 0) {
    std::fprintf(stderr, "%d of %d answers were wrong or missing\n", failed, count);
    return std::nullopt;
  }
  return times;
}

int burst(unsigned short port, int count) {
  raise_open_files();
  auto times = burst_once(port, count);
  if (!times) return 1;
  std::printf("%.1f %.1f\n", times->connected_ms, times->answered_ms);
  return 0;
}

int after_burst(pid_t pid, unsigned short port, int count, int settle_seconds) {
  raise_open_files();
  const long threads_before = status_field(pid, "Threads");
  const long before = rss_kib(pid);
  if (!burst_once(port, count)) return 1;
  const long peak = rss_kib(pid);
  const auto deadline = Clock::now() + std::chrono::seconds(settle_seconds);
  while (status_field(pid, "Threads") > threads_before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Let the last thread to end finish its clean-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("%ld %ld %ld %ld %ld\n", before, peak, rss_kib(pid), threads_before, status_field(pid, "Threads"));
  return 0;
}

int startup(const char* binary, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    char home[] = "/tmp/brimvale-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    unsigned short port = free_port();
    std::string home_var = std::string("HOME=") + home;
    std::string port_var = "BRIMVALE_HELPER_PORT=" + std::to_string(port);
    std::string path_var = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    char* envp[] = {home_var.data(), port_var.data(), path_var.data(), nullptr};
    std::string bin = binary;
    std::string flag = "--no-browser";
    char* argv[] = {bin.data(), flag.data(), nullptr};
    pid_t pid;
    auto start = Clock::now();
    if (posix_spawn(&pid, binary, nullptr, nullptr, argv, envp) != 0) return 1;
    while (!ping_once(port)) {
      if (Clock::now() - start > std::chrono::seconds(5)) {
        std::fprintf(stderr, "no answer\n");
        ::kill(pid, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string rm = std::string("rm -rf ") + home;
    if (std::system(rm.c_str()) != 0) return 1;
  }
  std::printf("%.2f %.2f\n", percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()));
  return 0;
}

int idle(pid_t pid, unsigned short port, int count) {
  raise_open_files();
  long before = rss_kib(pid);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  // Let every connection be accepted and its thread settle in its read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rss_kib(pid);
  std::printf("%ld %ld %.1f\n", before, after, static_cast<double>(after - before) / count);
  for (int fd : fds) ::close(fd);
  return 0;
}

int bare_server(unsigned short port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = brimvale::loopback_address(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    std::perror("bare-server");
    return 1;
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kPingBody.size()) + "\r\nConnection: close\r\n\r\n" +
                             std::string(kPingBody);
  char buffer[4096];
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The whole request comes in one segment on loopback.
    if (::recv(fd, buffer, sizeof buffer, 0) > 0) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "roundtrip" && argc == 4) return roundtrip(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (mode == "interleaved" && argc >= 4) {
    std::vector<unsigned short> ports;
    for (int i = 3; i < argc; ++i) ports.push_back(static_cast<unsigned short>(std::atoi(argv[i])));
    return interleaved(std::atoi(argv[2]), ports);
  }
  if (mode == "burst" && argc == 4) return burst(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (mode == "after-burst" && argc == 6) {
    return after_burst(static_cast<pid_t>(std::atoi(argv[2])), static_cast<unsigned short>(std::atoi(argv[3])),
                       std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "bare-server" && argc == 3) return bare_server(static_cast<unsigned short>(std::atoi(argv[2])));
  if (mode == "startup" && argc == 4) return startup(argv[2], std::atoi(argv[3]));
  if (mode == "idle" && argc == 5) {
    return idle(static_cast<pid_t>(std::atoi(argv[2])), static_cast<unsigned short>(std::atoi(argv[3])), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: see the comment at the top of http_bench_tool.cc\n");
  return 2;
}
