#include "support/https_server.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

std::string find_python() {
  std::error_code ec;
  if (fs::is_regular_file("/usr/bin/python3", ec)) return "/usr/bin/python3";
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      std::size_t colon = rest.find(':');
      fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "python3";
      if (candidate.is_absolute() && fs::is_regular_file(candidate, ec)) return candidate.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> default_https_names() {
  std::vector<std::string> names{"localhost"};
  for (const char* label : {"prod", "staging", "sandbox", "test", "dev", "e2e"})
    names.push_back(std::string("api-") + label + ".localhost");
  return names;
}

std::expected<HttpsTestServer, std::string> HttpsTestServer::start(const fs::path& dir) {
  return start(dir, Options{});
}

std::expected<HttpsTestServer, std::string> HttpsTestServer::start(const fs::path& dir,
                                                                   const Options& options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  fs::remove(dir / "ready", ec);

  std::string python = find_python();
  if (python.empty()) return std::unexpected(std::string("python3 not found"));
  std::string names;
  for (const auto& n : options.names) names += (names.empty() ? "" : ",") + n;
  std::string script = std::string(BRIMVALE_SOURCE_DIR) + "/tests/support/https_server.py";
  std::vector<std::string> args{python,   script, "--dir", dir.string(), "--port",
                                std::to_string(options.port), "--names", names};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + python);

  HttpsTestServer server;
  server.dir_ = dir;
  server.pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      server.pid_ = -1;
      return std::unexpected("the HTTPS server exited before it listened (status " +
                             std::to_string(status) + "); is port " +
                             std::to_string(options.port) + " taken?");
    }
    if (fs::exists(dir / "ready", ec)) {
      std::string text = read_whole_file(dir / "ready");
      unsigned port = 0;
      std::from_chars(text.data(), text.data() + text.size(), port);
      server.port_ = static_cast<std::uint16_t>(port);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(std::string("the HTTPS server did not start in time"));
}

HttpsTestServer::HttpsTestServer(HttpsTestServer&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(other.pid_), port_(other.port_) {
  other.pid_ = -1;
}

HttpsTestServer& HttpsTestServer::operator=(HttpsTestServer&& other) noexcept {
  if (this != &other) {
    stop();
    dir_ = std::move(other.dir_);
    pid_ = other.pid_;
    port_ = other.port_;
    other.pid_ = -1;
  }
  return *this;
}

HttpsTestServer::~HttpsTestServer() { stop(); }

void HttpsTestServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void HttpsTestServer::set_routes(std::string_view jsonText) const {
  fs::path tmp = dir_ / "routes.json.tmp";
  write_file(tmp, jsonText);
  std::error_code ec;
  fs::rename(tmp, dir_ / "routes.json", ec);
}

std::vector<std::string> HttpsTestServer::requests() const {
  // A record still being written has no line feed yet and is left out.
  std::vector<std::string> out;
  std::string text = read_whole_file(dir_ / "requests.jsonl");
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) out.push_back(text.substr(start, nl - start));
  return out;
}

std::vector<std::string> HttpsTestServer::wait_for_requests(std::size_t count,
                                                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto got = requests();
    if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brimvale::testing
