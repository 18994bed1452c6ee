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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_client.h"

extern char** environ;

namespace {

using bench::connect_to;
using bench::free_port;

using Clock = std::chrono::steady_clock;

// One GET /ping on a fresh connection; true when a 200 answer came.
bool ping_once(unsigned short port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200");
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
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
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "roundtrip" && argc == 4) return roundtrip(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (mode == "startup" && argc == 4) return startup(argv[2], std::atoi(argv[3]));
  if (mode == "idle" && argc == 5) {
    return idle(static_cast<pid_t>(std::atoi(argv[2])), static_cast<unsigned short>(std::atoi(argv[3])), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: see the comment at the top of http_bench_tool.cc\n");
  return 2;
}
