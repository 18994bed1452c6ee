// The real helper under a crowd of hostile connections: GET /ping latency
// and the helper's resident memory with no other connection open (the
// reference), then with 1000 idle connections and 200 authorised RPC
// requests that announce an 80 MiB body and send none of it.
//   hostile_load_bench HELPER_BINARY [PINGS]
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_client.h"

namespace {

using bench::connect_to;
using bench::free_port;

using Clock = std::chrono::steady_clock;

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request on a fresh connection; the whole answer ("" when none).
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  std::string answer;
  if (send_all(fd, request)) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

struct Latencies {
  double p50Ms = 0, p99Ms = 0, maxMs = 0;
  int failed = 0;
};

Latencies measure_pings(std::uint16_t port, int count) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<double> ms;
  Latencies out;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    std::string answer = exchange(port, ping);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.find("brimvale-resolve-helper") == std::string::npos) ++out.failed;
  }
  std::sort(ms.begin(), ms.end());
  out.p50Ms = ms[ms.size() / 2];
  out.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  out.maxMs = ms.back();
  return out;
}

void row(const char* name, const Latencies& l, long rss_kib, long threads) {
  std::printf("%-28s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  failed %d  RSS %7.1f MiB  threads %ld\n", name,
              l.p50Ms, l.p99Ms, l.maxMs, l.failed, static_cast<double>(rss_kib) / 1024.0, threads);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HELPER_BINARY [PINGS]\n", argv[0]);
    return 2;
  }
  const int pings = argc > 2 ? std::atoi(argv[2]) : 1000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  char home_template[] = "/tmp/brimvale-hostile-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) return 1;
  const std::uint16_t port = free_port();
  std::vector<std::string> env_text = {std::string("HOME=") + home, "BRIMVALE_HELPER_PORT=" + std::to_string(port),
                                       "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = argv[1];
  std::string no_browser = "--no-browser";
  char* args[] = {binary.data(), no_browser.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args, envp.data()) != 0) return 1;

  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (exchange(port, ping).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string open = exchange(port, "GET /open HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::size_t at = open.find("token=");
  const std::string token = at == std::string::npos ? "" : open.substr(at + 6, 48);

  // Warm the connection threads, then measure with nothing else open.
  (void)measure_pings(port, 50);
  Latencies quiet = measure_pings(port, pings);
  const long quiet_rss = status_field(pid, "VmRSS");
  const long quiet_threads = status_field(pid, "Threads");

  std::vector<int> crowd;
  for (int i = 0; i < 1000; ++i) crowd.push_back(connect_to(port));
  const std::string stalled = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nx-brimvale-token: " + token + "\r\nContent-Length: 83886080\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) send_all(fd, stalled);
    crowd.push_back(fd);
  }
  const long opened = std::count_if(crowd.begin(), crowd.end(), [](int fd) { return fd >= 0; });
  const auto crowd_deadline = Clock::now() + std::chrono::seconds(20);
  while (status_field(pid, "Threads") <= 1200 && Clock::now() < crowd_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Latencies loaded = measure_pings(port, pings);
  const long loaded_rss = status_field(pid, "VmRSS");
  const long loaded_threads = status_field(pid, "Threads");
  const bool alive = ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;

  std::printf("GET /ping, %d requests one after another, each on a new connection\n", pings);
  row("no other connection", quiet, quiet_rss, quiet_threads);
  char name[64];
  std::snprintf(name, sizeof name, "%ld hostile connections", opened);
  row(name, loaded, loaded_rss, loaded_threads);
  const double extra_mib = static_cast<double>(loaded_rss - quiet_rss) / 1024.0;
  std::printf("\np99 under the hostile load: %.3f ms (bar: <= 50 ms) %s\n", loaded.p99Ms,
              loaded.p99Ms <= 50 && loaded.failed == 0 ? "met" : "NOT MET");
  std::printf("memory above idle:          %.1f MiB (bar: <= 64 MiB) %s\n", extra_mib, extra_mib <= 64 ? "met" : "NOT MET");
  std::printf("helper still running:       %s\n", alive ? "yes" : "NO");

  for (int fd : crowd) {
    if (fd >= 0) ::close(fd);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return alive ? 0 : 1;
}
