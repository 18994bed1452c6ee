// Hostile local clients against the real helper on a real port: crowds of
// idle and stalled connections, a header trickled byte by byte, NUL bytes
// where names and texts go, thread and descriptor limits, a kill in the
// middle of settings and secret writes, and clients of another account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "json/json_value.h"
#include "platform/child_process.h"
#include "platform/loopback_address.h"
#include "platform/fd.h"
#include "support/helper_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much more resident memory 1200 connections may take. Generous: the
// figures themselves come from the hostile bench. ThreadSanitizer keeps
// about a megabyte of its own per thread.
#if defined(__SANITIZE_THREAD__)
constexpr long kCrowdMemoryKib = 4096 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kCrowdMemoryKib = 1024 * 1024;
#else
constexpr long kCrowdMemoryKib = 160 * 1024;
#endif

// Resident memory per byte a client's data fills: ThreadSanitizer keeps
// four bytes of shadow beside each byte written.
#if defined(__SANITIZE_THREAD__)
constexpr long kMemoryPerByte = 5;
#else
constexpr long kMemoryPerByte = 1;
#endif

constexpr uid_t kNobody = 65534;

bool running_as_root() { return ::geteuid() == 0; }

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as its number.
long status_field(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lets this process, and the helpers it starts, hold `wanted` descriptors:
// up to the hard limit, or beyond it where the system allows. Returns
// whether the soft limit now reaches `wanted`.
bool raise_own_open_files(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

class Connections {
 public:
  ~Connections() { close_all(); }
  void add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
  }
  std::size_t size() const { return fds_.size(); }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

std::string host_of(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// Sockets this thread creates while it lives belong to `uid` (the kernel
// takes a socket's owner from the file-system uid); files it creates too.
// Needs root.
class ActingAs {
 public:
  explicit ActingAs(uid_t uid) : before_(static_cast<uid_t>(::setfsuid(uid))) {}
  ~ActingAs() { (void)::setfsuid(before_); }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  uid_t before_;
};

// A copy of the helper that any account may run, whatever the permissions
// along the build folder's path.
class PublicHelperCopy {
 public:
  PublicHelperCopy() {
    std::error_code ec;
    std::filesystem::copy_file(helper_binary(), path(), ec);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(path().c_str(), 0755);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  std::filesystem::path path() const { return dir_.path() / "brimvale-resolve-helper"; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs `argv` (argv[0] an absolute path) with stdout captured, in an empty
// environment.
ProgramRun run_program(const std::vector<std::string>& argv, const TempDir& scratch) {
  ProgramRun run;
  auto out = open_fd(scratch.path() / "program.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return run;
  ChildLaunch launch;
  launch.program = argv.front();
  launch.arguments.assign(argv.begin() + 1, argv.end());
  launch.stdoutMode = StreamMode::Descriptor;
  launch.streamFds[1] = out->get();
  launch.environment = std::vector<std::string>();
  auto child = ChildProcess::start(launch);
  if (!child) return run;
  auto status = child->wait();
  if (!status) return run;
  run.status = status->exited ? status->code : 128 + status->signal;
  run.out = scratch.read_file("program.out");
  return run;
}

// --- crowds of idle and stalled connections ---------------------------------

TEST(HostileClients, IdleAndStalledCrowdsLeavePingServedAndMemorySmall) {
  // 1200 connections plus a few, here and in the helper, which inherits it.
  if (!raise_own_open_files(1400)) GTEST_SKIP() << "the open-files limit cannot reach 1400 here";
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  const std::string token = helper->token();
  const long idle_rss = status_field(helper->pid(), "VmRSS");

  Connections crowd;
  for (int i = 0; i < 1000; ++i) crowd.add(connect_loopback(port));
  // Authorised RPC heads that announce the largest body and send none of it.
  const std::string stalled = "POST /rpc HTTP/1.1\r\nHost: " + host_of(port) + "\r\nx-brimvale-token: " + token +
                              "\r\nContent-Length: 83886080\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0 && send_all(fd, stalled)) crowd.add(fd);
  }
  ASSERT_EQ(crowd.size(), 1200u);
  // Every connection has a thread reading it, beside the main thread.
  EXPECT_TRUE(wait_for([&] { return status_field(helper->pid(), "Threads") > 1200; }, 20s))
      << status_field(helper->pid(), "Threads") << " threads";

  for (int i = 0; i < 20; ++i) {
    HttpReply ping = http_get(port, "/ping");
    ASSERT_EQ(ping.status, 200) << "ping " << i;
    EXPECT_EQ(ping.body, R"({"app":"brimvale-resolve-helper"})");
  }
  const long loaded_rss = status_field(helper->pid(), "VmRSS");
  EXPECT_LT(loaded_rss - idle_rss, kCrowdMemoryKib) << "idle " << idle_rss << " KiB, loaded " << loaded_rss << " KiB";

  crowd.close_all();
  EXPECT_EQ(http_get(port, "/ping").status, 200);
  EXPECT_TRUE(helper->running());
}

// --- a body announced large and sent in part --------------------------------

TEST(HostileClients, PartOfALargeBodyTouchesLittleMoreMemoryThanItSent) {
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  const std::filesystem::path target = helper->work_dir() / "tmp" / "never.bin";
  const long idle_rss = status_field(helper->pid(), "VmRSS");
  // An authorised write that announces the largest body and sends 8 MiB of
  // it: enough for the buffer's tail to be asked for 2 MiB pages.
  const std::size_t sent = std::size_t{8} << 20;
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /file/write?path=" + target.native() + " HTTP/1.1\r\nHost: " + host_of(port) +
                               "\r\nx-brimvale-token: " + helper->token() + "\r\nContent-Length: 83886080\r\n\r\n"));
  ASSERT_TRUE(send_all(fd, std::string(sent, 'b')));
  long loaded_rss = 0;
  // Wait until the helper has taken every byte (its resident memory stops
  // growing for a while).
  for (long before = -1; loaded_rss != before;) {
    before = loaded_rss;
    std::this_thread::sleep_for(300ms);
    loaded_rss = status_field(helper->pid(), "VmRSS");
  }
  const long growth_kib = loaded_rss - idle_rss;
  EXPECT_GE(growth_kib, static_cast<long>(sent / 1024) / 2) << "idle " << idle_rss << " KiB, loaded " << loaded_rss;
  // What arrived, at most one 2 MiB page ahead of it, and some slack; far
  // from the 80 MiB announced.
  EXPECT_LT(growth_kib, (static_cast<long>(sent / 1024) + 2048) * kMemoryPerByte + 4096)
      << "idle " << idle_rss << " KiB, loaded " << loaded_rss;
  ::close(fd);
  EXPECT_EQ(http_get(port, "/ping").status, 200);
  EXPECT_FALSE(std::filesystem::exists(target));
}

// --- a burst of connections past the listen backlog --------------------------

// Connections opened back to back, far more than the backlog holds, and
// only then asked on: each one is taken and answered whole. On a busy
// machine the kernel may still drop some past the backlog and take them on
// a retry seconds later, hence the long wait for each answer.
TEST(HostileClients, ABurstPastTheBacklogIsAnsweredWhole) {
  constexpr int kBurst = 600;
  if (!raise_own_open_files(kBurst + 200)) GTEST_SKIP() << "the open-files limit cannot reach 800 here";
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  Connections burst;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    burst.add(fd);
    fds.push_back(fd);
  }
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: " + host_of(port) + "\r\n\r\n";
  for (int fd : fds) ASSERT_TRUE(send_all(fd, ping));
  int whole = 0;
  for (int fd : fds) {
    HttpReply reply = parse_reply(read_to_close(fd, 60s));
    whole += reply.status == 200 && reply.body == R"({"app":"brimvale-resolve-helper"})" ? 1 : 0;
  }
  EXPECT_EQ(whole, kBurst);
  burst.close_all();
  EXPECT_EQ(http_get(port, "/ping").status, 200);
  EXPECT_TRUE(helper->running());
}

// --- a header trickled one byte at a time ------------------------------------

TEST(HostileClients, HeaderTrickledByteByByteIsServed) {
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  const std::string body = R"({"method":"config.get","params":{}})";
  struct Case {
    const char* what;
    std::string request;
    std::string expectedBody;
  } cases[] = {
      {"ping", "GET /ping HTTP/1.1\r\nHost: " + host_of(port) + "\r\nUser-Agent: slow\r\n\r\n",
       R"({"app":"brimvale-resolve-helper"})"},
      {"rpc with its body", "POST /rpc HTTP/1.1\r\nHost: " + host_of(port) + "\r\nx-brimvale-token: " +
                                helper->token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body,
       R"({"ok":true,"result":{}})"},
  };
  for (const Case& c : cases) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char byte : c.request) {
      ASSERT_TRUE(send_all(fd, std::string_view(&byte, 1))) << c.what;
      std::this_thread::sleep_for(200us);
    }
    HttpReply reply = parse_reply(read_to_close(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.expectedBody) << c.what;
  }
}

// --- NUL bytes in a path, a query and a JSON text ----------------------------

TEST(HostileClients, NulBytesNeverShortenANameOrAText) {
  TempDir panel;
  panel.write_file("index.html", "<p>panel</p>");
  HelperOptions options;
  options.env["BRIMVALE_PANEL_DIR"] = panel.path().string();
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  const std::string secret_file = (helper->work_dir() / "notes.txt").string();
  helper->home().write_file(helper->work_dir() / "notes.txt", "work notes");

  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string bodyMustNotHold;
  } cases[] = {
      {"encoded NUL in a panel path", "GET /index.html%00.png HTTP/1.1\r\nHost: " + host_of(port) + "\r\n\r\n", 404,
       "panel"},
      {"raw NUL in a panel path",
       std::string("GET /index.html\0.png HTTP/1.1\r\nHost: ", 37) + host_of(port) + "\r\n\r\n", 404, "panel"},
      {"NUL in the file route's path query",
       "GET /file?length=100&path=" + secret_file + "%00.png HTTP/1.1\r\nHost: " + host_of(port) +
           "\r\nx-brimvale-token: " + helper->token() + "\r\n\r\n",
       400, "work notes"},
  };
  for (const Case& c : cases) {
    HttpReply reply = raw_exchange(port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body.find(c.bodyMustNotHold), std::string::npos) << c.what << ": " << reply.body;
  }

  // The same file without the NUL is served: the refusals above are the NUL's.
  HttpReply plain = helper->get("/file?length=100&path=" + secret_file);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "work notes");

  // A raw NUL is no JSON; an escaped one is a character like any other.
  std::string raw_nul = R"({"method":"config.get",#"params":{}})";
  raw_nul[raw_nul.find('#')] = '\0';
  EXPECT_EQ(helper->rpc_call(raw_nul).body, R"({"error":"bad_json","ok":false})");
  EXPECT_EQ(helper->rpc("file.stat", "{\"path\":\"" + secret_file + "\\u0000.png\"}"),
            R"({"ok":true,"result":{"exists":false}})");
  EXPECT_EQ(helper->rpc("file.stat", "{\"path\":\"" + secret_file + "\"}"),
            R"({"ok":true,"result":{"exists":true,"size":10}})");

  // Keys and values holding NUL go through the settings whole.
  EXPECT_NE(helper->rpc("config.set", R"({"patch":{"a\u0000b":"x\u0000y"}})").find("\"ok\":true"),
            std::string::npos);
  EXPECT_EQ(helper->rpc("config.get"), R"({"ok":true,"result":{"a\u0000b":"x\u0000y"}})");
  std::string stored = helper->home().read_file(helper->work_dir() / "config.json");
  auto parsed = parse_json(stored);
  ASSERT_TRUE(parsed) << stored;
  EXPECT_EQ(parsed->get(std::string_view("a\0b", 3)).as_text(), std::string_view("x\0y", 3));
  EXPECT_TRUE(helper->running());
}

// --- thread and descriptor limits ---------------------------------------------

// An account of its own for this test run, so that no other process counts
// against its thread limit.
uid_t private_account() { return 61000 + static_cast<uid_t>(::getpid() % 4000); }

TEST(HostileLimits, RefusedThreadCreationLeavesTheHelperRunning) {
  if (!running_as_root()) GTEST_SKIP() << "running the helper as another account needs root";
  PublicHelperCopy exe;
  ASSERT_TRUE(exe.ok());
  const uid_t account = private_account();
  const std::string id = std::to_string(account);
  // Root ignores RLIMIT_NPROC, so the helper runs as the private account;
  // this thread acts as that account too, to be served.
  ActingAs as(account);
  HelperOptions options;
  options.binary = "/usr/bin/setpriv";
  options.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/prlimit", "--nproc=24",
                  exe.path().string(), "--no-browser"};
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  ASSERT_EQ(http_get(port, "/ping").status, 200);

  Connections idle;
  for (int i = 0; i < 60; ++i) idle.add(connect_loopback(port));
  // Give the helper time to try a thread for each.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(status_field(helper->pid(), "Threads"), 24);
  // May go unanswered: no thread to serve it.
  (void)raw_exchange(port, "GET /ping HTTP/1.1\r\nHost: " + host_of(port) + "\r\n\r\n", 300ms);
  EXPECT_TRUE(helper->running());

  idle.close_all();
  EXPECT_TRUE(wait_for([&] { return http_get(port, "/ping").status == 200; }, 10s));
  EXPECT_EQ(helper->rpc("config.get"), R"({"ok":true,"result":{}})");
  EXPECT_TRUE(helper->running());
}

TEST(HostileLimits, OpenFilesLimitReachedLeavesTheHelperRunning) {
  HelperOptions options;
  options.binary = "/usr/bin/prlimit";
  options.args = {"--nofile=40", helper_binary().string(), "--no-browser"};
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  const std::string token = helper->token();
  const std::size_t descriptors = open_descriptors(helper->pid());

  Connections idle;
  for (int i = 0; i < 80; ++i) idle.add(connect_loopback(port));
  std::this_thread::sleep_for(300ms);
  // Answers may fail (or wait) while no descriptor is free; the process lives.
  const std::string body = R"({"method":"config.set","params":{"patch":{"k":1}}})";
  (void)raw_exchange(port, "GET /ping HTTP/1.1\r\nHost: " + host_of(port) + "\r\n\r\n", 300ms);
  (void)raw_exchange(port,
                     "POST /rpc HTTP/1.1\r\nHost: " + host_of(port) + "\r\nx-brimvale-token: " + token +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                     300ms);
  EXPECT_TRUE(helper->running());

  idle.close_all();
  EXPECT_TRUE(wait_for([&] { return http_get(port, "/ping").status == 200; }, 10s));
  // Every connection of the burst has been taken by now; once they are
  // closed the helper holds what it held before (the threads left idle
  // hold none), so the settings file can be written again.
  EXPECT_TRUE(wait_for([&] { return open_descriptors(helper->pid()) <= descriptors; }, 10s))
      << open_descriptors(helper->pid()) << " descriptors open, " << descriptors << " before";
  EXPECT_NE(helper->rpc("config.set", R"({"patch":{"k":2}})").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(helper->rpc("config.get"), R"({"ok":true,"result":{"k":2}})");
  EXPECT_TRUE(helper->running());
}

// --- kill -9 in the middle of settings and secret writes ----------------------

constexpr std::size_t kBlobBytes = 200000;

// The n-th value of a stream: its number, then filler that names it again,
// so a torn write is seen.
std::string stream_value(std::size_t n) {
  return std::to_string(n) + ":" + std::string(kBlobBytes, static_cast<char>('a' + n % 26));
}

bool is_stream_value(std::string_view text, std::size_t below) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t n = std::strtoul(std::string(text.substr(0, colon)).c_str(), nullptr, 10);
  return n < below && text == stream_value(n);
}

// The names in the secure store, the temporary files of writes included.
std::vector<std::string> secure_store_names(const std::filesystem::path& work) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(work / "secure", error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename());
  }
  return names;
}

std::size_t temporary_files(const std::vector<std::string>& names) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".tmp"); }));
}

TEST(HostileClients, KillDuringSettingsAndSecretWritesLeavesOldOrNewWhole) {
  auto home = std::make_shared<TempDir>();
  std::mt19937 random(std::random_device{}());
  std::size_t sent = 0;
  for (int round = 0; round < 4; ++round) {
    auto helper = HelperProcess::start({}, home);
    ASSERT_TRUE(helper);
    // A secret a killed write left in a temporary file is gone once the
    // next helper runs.
    EXPECT_EQ(temporary_files(secure_store_names(helper->work_dir())), 0u) << "round " << round;
    const unsigned short port = helper->port();
    const std::string token = helper->token();
    const pid_t pid = helper->pid();
    const std::size_t first = sent;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> done{first};
    std::thread writer([&] {
      for (std::size_t n = first; !stop; ++n) {
        const std::string value = stream_value(n);
        const std::string config = R"({"method":"config.set","params":{"patch":{"n":)" + std::to_string(n) +
                                   R"(,"blob":")" + value + R"("}}})";
        const std::string secret = R"({"method":"secure.set","params":{"key":"refresh","value":")" + value + R"("}})";
        for (const std::string* body : {&config, &secret}) {
          if (!http_post(port, "/rpc", *body, {{"x-brimvale-token", token}}).answered()) return;
        }
        done = n + 1;
      }
    });
    // Once the stream is flowing, the kill comes at a random moment.
    // Each call writes and syncs 200 kB; a busy disk under a sanitizer
    // build can take seconds for the first pair.
    EXPECT_TRUE(wait_for([&] { return done > first; }, 30s)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 80));
    ::kill(pid, SIGKILL);
    stop = true;
    writer.join();
    helper->kill();
    // Calls already sent when the kill came may have landed.
    sent = done + 2;

    const std::string stored = home->read_file(helper->work_dir() / "config.json");
    auto parsed = parse_json(stored);
    ASSERT_TRUE(parsed) << "round " << round << ": config.json is no JSON (" << stored.size() << " bytes)";
    const double n = parsed->get("n").as_number().value_or(-1);
    ASSERT_GE(n, 0) << "round " << round;
    EXPECT_EQ(parsed->get("blob").as_text(), stream_value(static_cast<std::size_t>(n))) << "round " << round;
    EXPECT_LT(n, static_cast<double>(sent));

    const std::string secret = home->read_file(helper->work_dir() / "secure" / "refresh.json");
    EXPECT_TRUE(is_stream_value(secret, sent)) << "round " << round << ": a secret of " << secret.size() << " bytes";
  }
  // Signing out leaves no file that holds the secret.
  auto helper = HelperProcess::start({}, home);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->rpc("secure.clear", R"({"key":"refresh"})"), R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(secure_store_names(helper->work_dir()), std::vector<std::string>{});
}

// --- clients of another account ---------------------------------------------

TEST(HostileClients, AnotherAccountIsRefusedAndTheSameAccountServed) {
  if (!running_as_root()) GTEST_SKIP() << "acting as another account needs root";
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  TempDir scratch;
  ::chmod(scratch.path().c_str(), 0777);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "/usr/bin/curl", "-sS", "-m", "5"};
  for (const char* route : {"/ping", "/open"}) {
    std::vector<std::string> argv = as_nobody;
    argv.push_back(base + route);
    ProgramRun other = run_program(argv, scratch);
    EXPECT_NE(other.status, 0) << route;
    EXPECT_EQ(other.out, "") << route;

    ProgramRun same = run_program({"/usr/bin/curl", "-sS", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}",
                                   base + route},
                                  scratch);
    EXPECT_EQ(same.status, 0) << route;
    EXPECT_EQ(same.out, std::string(route) == "/ping" ? "200" : "302") << route;
  }

  // The same through a socket of this process that another account owns.
  {
    ActingAs as(kNobody);
    HttpReply refused = http_get(port, "/open");
    EXPECT_FALSE(refused.answered()) << refused.raw;
  }
  EXPECT_EQ(http_get(port, "/ping").status, 200);
  EXPECT_EQ(helper->token().size(), 48u);
  EXPECT_TRUE(helper->running());
}

// --- clients over an IPv6 socket ----------------------------------------------

HttpReply ping_v4_mapped(unsigned short port) {
  int fd = connect_v4_mapped(port);
  if (fd < 0) return {};
  (void)send_all(fd, "GET /ping HTTP/1.1\r\nHost: " + host_of(port) + "\r\n\r\n");
  HttpReply reply = parse_reply(read_to_close(fd));
  ::close(fd);
  return reply;
}

TEST(HostileClients, Ipv6SocketOfTheSameAccountIsServedAndOfAnotherRefused) {
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const unsigned short port = helper->port();
  HttpReply same = ping_v4_mapped(port);
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body, R"({"app":"brimvale-resolve-helper"})");
  if (running_as_root()) {
    ActingAs as(kNobody);
    HttpReply refused = ping_v4_mapped(port);
    EXPECT_FALSE(refused.answered()) << refused.raw;
  }
  EXPECT_TRUE(helper->running());
}

// --- a refused connection among many time-wait entries ------------------------

// Puts the calling thread (and the processes it starts) into a network
// namespace of its own with the loopback interface up, so the entries the
// test makes and the ports it uses touch nothing else on the machine. They
// go with the namespace when its last process and thread end.
bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  ::close(fd);
  return up;
}

// Leaves `count` loopback connections in time-wait: each closed by its
// client first, spread over several listeners so no port range runs out.
std::size_t make_time_wait_entries(std::size_t count) {
  constexpr std::size_t kPerListener = 20000;
  std::size_t made = 0;
  while (made < count) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listener >= 0) ::close(listener);
      return made;
    }
    for (std::size_t i = 0; i < kPerListener && made < count; ++i, ++made) {
      int client = connect_loopback(ntohs(addr.sin_port));
      int server = client < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
      if (client < 0 || server < 0) break;
    }
    ::close(listener);
  }
  return made;
}

std::size_t proc_net_tcp_lines() {
  // This thread's namespace, which need not be the process's.
  std::ifstream in("/proc/thread-self/net/tcp");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// From connect to the helper's close, for a connection it refuses.
std::chrono::microseconds time_refused(unsigned short port) {
  const auto start = Clock::now();
  int fd = connect_v4_mapped(port);
  if (fd >= 0) {
    (void)read_to_close(fd);
    ::close(fd);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// A connection whose peer names no owner the kernel look-up accepts is
// closed at once, never after reading the whole socket table: with 100,000
// time-wait entries such a read costs 100 ms or more per connection.
TEST(HostileClients, RefusedConnectionAmongManyTimeWaitEntriesCostsNoTableScan) {
  if (!running_as_root()) GTEST_SKIP() << "a network namespace and another account's socket need root";
  // A thread of its own, so the namespace ends with it.
  std::thread([] {
    ASSERT_TRUE(enter_private_network());
    auto helper = HelperProcess::start();
    ASSERT_TRUE(helper);
    const unsigned short port = helper->port();
    ActingAs as(kNobody);
    const std::size_t made = make_time_wait_entries(100000);
    ASSERT_GE(made, 50000u);
    const std::size_t lines = proc_net_tcp_lines();
    // The fastest of a few, so one slow moment of a loaded machine does not
    // count; a scan of this table is paid by every one of them.
    std::chrono::microseconds fastest = std::chrono::seconds(10);
    for (int i = 0; i < 5; ++i) fastest = std::min(fastest, time_refused(port));
    EXPECT_LT(fastest, std::chrono::milliseconds(40)) << lines << " lines in /proc/net/tcp";
    EXPECT_FALSE(ping_v4_mapped(port).answered());
    EXPECT_TRUE(helper->running());
  }).join();
}

}  // namespace
}  // namespace brimvale::testing
