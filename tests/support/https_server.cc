/*
 * Runs a Python HTTPS server as a child process and talks to it through files in one directory.
 * start launches the script and polls for the ready file, which holds the port; after that
 * set_routes replaces routes.json and requests reads requests.jsonl. The object owns the child, so
 * moving it hands the process over and destroying it ends the process through stop.
 */
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/find_tool.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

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
  // A ready file left by an earlier run in the same directory would make the loop below return
  // with the old port, so it is removed before the child starts.
  fs::remove(dir / "ready", ec);

  const auto found = find_executable("python3");
  if (!found) return std::unexpected(std::string("python3 not found"));
  const std::string python = found->string();
  std::string names;
  // The comma goes before every name but the first, so localhost and api-dev.localhost become
  // "localhost,api-dev.localhost".
  for (const auto& n : options.names) names += (names.empty() ? "" : ",") + n;
  std::string script = std::string(BRIMVALE_SOURCE_DIR) + "/tests/support/https_server.py";
  std::vector<std::string> args{python,   script, "--dir", dir.string(), "--port",
                                std::to_string(options.port), "--names", names};
  ChildLaunch launch;
  launch.program = python;
  // args begins with the interpreter, which launch.program already holds, so only the elements
  // after it are passed on.
  launch.arguments.assign(args.begin() + 1, args.end());
  launch.stderrMode = StreamMode::Inherit;
  auto child = ChildProcess::start(launch);
  if (!child) return std::unexpected("cannot start " + python);

  HttpsTestServer server;
  server.dir_ = dir;
  server.child_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ended = server.child_->try_wait();
    // Tested before the ready file, so a child found dead counts as a failure even if it had
    // become ready. The outer result is empty when the wait itself failed, reported as status -1;
    // the inner one is empty while the child runs.
    if (!ended || ended->has_value()) {
      const int status = ended && ended->has_value() ? (**ended).code : -1;
      // With child_ empty, the destructor of the local server finds nothing to stop and signals no
      // pid that was already reaped.
      server.child_.reset();
      return std::unexpected("the HTTPS server exited before it listened (status " +
                             std::to_string(status) + "); is port " +
                             std::to_string(options.port) + " taken?");
    }
    if (fs::exists(dir / "ready", ec)) {
      std::string text = read_whole_file(dir / "ready");
      // The port is read back because options.port may be 0; text that does not start with a
      // number leaves it 0.
      unsigned port = 0;
      std::from_chars(text.data(), text.data() + text.size(), port);
      server.port_ = static_cast<std::uint16_t>(port);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returning here destroys the local server, and its stop ends the child that never became ready.
  return std::unexpected(std::string("the HTTPS server did not start in time"));
}

HttpsTestServer::HttpsTestServer(HttpsTestServer&& other) noexcept
    : dir_(std::move(other.dir_)), child_(std::move(other.child_)), port_(other.port_) {
  // A moved-from optional still counts as holding a value, so without this reset the destructor of
  // other would run stop on a moved-from child.
  other.child_.reset();
}

HttpsTestServer& HttpsTestServer::operator=(HttpsTestServer&& other) noexcept {
  if (this != &other) {
    // The child owned so far must end before child_ is overwritten; the self-assignment test keeps
    // this from stopping the very server being assigned.
    stop();
    dir_ = std::move(other.dir_);
    child_ = std::move(other.child_);
    port_ = other.port_;
    other.child_.reset();
  }
  return *this;
}

HttpsTestServer::~HttpsTestServer() { stop(); }

// Can be called repeatedly: once child_ is empty it returns at once, as it does in the destructor
// after an explicit stop.
void HttpsTestServer::stop() {
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto ended = child_->try_wait(); ended && !ended->has_value(); ended = child_->try_wait()) {
    if (std::chrono::steady_clock::now() > deadline) break;  // the reset below kills it
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_.reset();
}

void HttpsTestServer::set_routes(std::string_view jsonText) const {
  // The text is written beside the target and renamed over it, so a reader opening routes.json
  // gets the old or the new text, not half of one.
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
  // Empty lines are skipped: "a\n\nb\nc" gives "a" and "b", and "c" waits for its line feed.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) out.push_back(text.substr(start, nl - start));
  return out;
}

std::vector<std::string> HttpsTestServer::wait_for_requests(std::size_t count,
                                                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The records are read before the deadline is tested, so a zero timeout still returns what is
    // there; the result may hold more or fewer than count.
    auto got = requests();
    if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brimvale::testing
