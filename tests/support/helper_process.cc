/*
 * Runs the helper binary as a child process for tests, with an environment built here, and by
 * default returns once `/ping` answers 200. Requests then go to the port settled at start, and
 * `get` and `post` add a token that is fetched from `/open` on first use. The end of the child is
 * recorded once in `status_`, by whichever of `running` and `kill` reaps it, and both check it
 * first so as not to wait again. The child's output goes to files, which can be read while it runs
 * and after it has ended.
 */
#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fd.h"

namespace brimvale::testing {
namespace {

// The generated script logs its arguments before it runs the given body, so a call is recorded
// even if the body exits early. `$*` joins the arguments with spaces: a call with `-a` and `b`
// becomes the line "-a b".
void write_stand_in(const std::filesystem::path& dir, const StandIn& stand_in) {
  std::filesystem::path calls = dir / (stand_in.name + ".calls");
  std::string text = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\n" + stand_in.script + "\n";
  std::filesystem::path file = dir / stand_in.name;
  write_file(file, text, 0755);
}

// Follows the shell's convention, so one int covers both ways to end: exit code 3 stays 3, and an
// end by signal 15 becomes 143.
int decode_status(const ExitStatus& status) { return status.exited ? status.code : 128 + status.signal; }

// Whether a sanitizer of the test build reported a finding in the helper's
// stderr. The helper ends at its first one, and a test that looks only at
// answers would see no more than a connection closed.
bool has_sanitizer_report(std::string_view err) {
  // "ThreadSanitizer: data race", "SUMMARY: UndefinedBehaviorSanitizer: ..."
  return err.find("Sanitizer: ") != std::string_view::npos;
}

}  // namespace

std::filesystem::path helper_binary() { return std::filesystem::path(BRIMVALE_BUILD_DIR) / "brimvale-resolve-helper"; }

std::filesystem::path localhost_helper_binary() {
  return std::filesystem::path(BRIMVALE_BUILD_DIR) / "brimvale-resolve-helper-localhost";
}

// Returns null only after adding a test failure, so callers need no message of their own. A `home`
// passed in can be shared, for instance to start a second helper on the files of a first.
std::unique_ptr<HelperProcess> HelperProcess::start(const HelperOptions& options, std::shared_ptr<TempDir> home) {
  std::unique_ptr<HelperProcess> helper(new HelperProcess);
  helper->home_ = home ? std::move(home) : std::make_shared<TempDir>();
  // Stand-ins and captured output live outside the home.
  helper->scratch_ = std::make_unique<TempDir>();
  helper->binDir_ = helper->scratch_->path();
  helper->outPath_ = helper->binDir_ / "helper.stdout";
  helper->errPath_ = helper->binDir_ / "helper.stderr";
  for (const StandIn& s : options.standIns) write_stand_in(helper->binDir_, s);

  std::map<std::string, std::string> env;
  env["HOME"] = helper->home_->path().string();
  const char* path = std::getenv("PATH");
  env["PATH"] = helper->binDir_.string() + ":" + (path ? path : "/usr/bin:/bin");
  env["LANG"] = "C.UTF-8";
  // Sanitizer settings of the test run reach the helper too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  if (options.fixedPort) {
    helper->port_ = free_port();
    env["BRIMVALE_HELPER_PORT"] = std::to_string(helper->port_);
  } else {
    helper->port_ = options.expectPort;
  }
  // Removal comes before the test's own values, so a name in both lists ends up set. Defaults such
  // as `HOME` can be removed too.
  for (const std::string& name : options.unset) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  // A port set by the test replaces the free one chosen above, and `port_` must follow it or the
  // requests would go to the wrong port. Text that is no number gives 0, and then there is no wait
  // for readiness.
  if (options.fixedPort && options.env.count("BRIMVALE_HELPER_PORT")) {
    helper->port_ = static_cast<unsigned short>(std::atoi(env["BRIMVALE_HELPER_PORT"].c_str()));
  }

  auto out = open_fd(helper->outPath_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto err = open_fd(helper->errPath_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ChildLaunch launch;
  launch.program = options.binary.string();
  launch.arguments = options.args;
  launch.stdoutMode = StreamMode::Descriptor;
  launch.stderrMode = StreamMode::Descriptor;
  launch.streamFds[1] = out ? out->get() : -1;
  launch.streamFds[2] = err ? err->get() : -1;
  // The child gets an explicit list, so variables of the test run reach it only if they were
  // copied above.
  launch.environment.emplace();
  for (const auto& [name, value] : env) launch.environment->push_back(name + "=" + value);
  auto child = ChildProcess::start(launch);
  if (!child) {
    ADD_FAILURE() << "cannot start " << launch.program;
    return nullptr;
  }
  helper->child_ = std::move(*child);
  // With port 0 there is nothing to ping, so the helper is returned at once, as it is when the
  // caller does not want to wait.
  if (!options.waitReady || helper->port_ == 0) return helper;

  const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each ping, so that a helper which dies early is reported at once with its
    // stderr and does not use up the whole timeout.
    if (!helper->running()) {
      ADD_FAILURE() << "the helper ended during start-up with status " << helper->status_.value_or(-1)
                    << "; stderr: " << helper->stderr_text();
      return nullptr;
    }
    HttpReply ping = http_get(helper->port_, "/ping");
    if (ping.status == 200) return helper;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the helper did not answer on port " << helper->port_;
  return nullptr;
}

HelperProcess::~HelperProcess() {
  // The child must have ended before its stderr is searched, or a report still being written could
  // be missed.
  kill();
  const std::string err = stderr_text();
  if (has_sanitizer_report(err)) ADD_FAILURE() << "the helper's sanitizer reported a finding; its stderr:\n" << err;
}

const std::string& HelperProcess::token() {
  // Tests call the helper from several threads at once; the token is
  // fetched once, under a lock.
  std::lock_guard<std::mutex> lock(tokenMutex_);
  // Only a token that was found is kept; after a failed fetch the next call tries again. Once set
  // it does not change, so the returned reference can be read without the lock.
  if (token_.empty()) {
    HttpReply open = http_get(port_, "/open");
    std::string location = open.header("Location").value_or("");
    std::size_t eq = location.find("token=");
    // Skips the 6 characters of "token=" and takes the rest of the location, so the token has to
    // be its last part.
    if (eq != std::string::npos) token_ = location.substr(eq + 6);
  }
  return token_;
}

std::filesystem::path HelperProcess::work_dir() const {
  return home_->path() / ".local/share/Brimvale/Resolve";
}

// Both arguments go into the body unescaped: `params_json` must be JSON already, and "null" or
// "[]" serve as well as an object.
std::string HelperProcess::rpc(std::string_view method, std::string_view params_json) {
  std::string body = "{\"method\":\"";
  body.append(method).append("\",\"params\":").append(params_json).append("}");
  return rpc_call(body).body;
}

HttpReply HelperProcess::rpc_call(std::string_view body) { return post("/rpc", body); }

HttpReply HelperProcess::get(std::string_view target, const Headers& headers) {
  // The caller's headers are added after the token and do not replace it.
  Headers all = {{"x-brimvale-token", token()}};
  all.insert(all.end(), headers.begin(), headers.end());
  return http_get(port_, target, all);
}

HttpReply HelperProcess::post(std::string_view target, std::string_view body, const Headers& headers) {
  Headers all = {{"x-brimvale-token", token()}};
  all.insert(all.end(), headers.begin(), headers.end());
  return http_post(port_, target, body, all);
}

std::vector<std::string> HelperProcess::stand_in_calls(std::string_view name) const {
  std::vector<std::string> lines;
  std::istringstream in(read_whole_file(binDir_ / (std::string(name) + ".calls")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> HelperProcess::wait_for_stand_in_calls(std::string_view name, std::size_t count,
                                                                std::chrono::milliseconds timeout) const {
  // Running out of time is no failure here: the lines seen so far are returned, and the caller has
  // to check their number. There may also be more than `count`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines = stand_in_calls(name);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = stand_in_calls(name);
  }
  return lines;
}

bool HelperProcess::running() {
  if (status_ || !child_) return false;
  // Three outcomes: an error from the wait counts as not running and leaves `status_` empty, an
  // empty inner value means still running, and a filled one is the end, stored because a child can
  // be reaped only once.
  auto ended = child_->try_wait();
  if (!ended) return false;
  if (ended->has_value()) {
    status_ = decode_status(**ended);
    return false;
  }
  return true;
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `running` does the reaping that fills `status_`. An empty result means that time ran out or
  // that the wait itself failed.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void HelperProcess::kill() {
  // A reaped child must not be signalled again, since its pid may belong to another process by
  // then.
  if (!child_ || status_) return;
  child_->kill();
  if (auto ended = child_->wait()) status_ = decode_status(*ended);
}

std::string HelperProcess::stdout_text() const { return read_whole_file(outPath_); }
std::string HelperProcess::stderr_text() const { return read_whole_file(errPath_); }

ExitedRun run_helper_to_exit(HelperOptions options, std::chrono::milliseconds timeout, std::shared_ptr<TempDir> home) {
  // A run that is meant to end by itself would otherwise be reported as a failed start.
  options.waitReady = false;
  ExitedRun run;
  auto helper = HelperProcess::start(options, std::move(home));
  if (!helper) return run;
  run.status = helper->wait_exit(timeout);
  // Ends a helper that outlived the timeout, so the output read next is final. The status was
  // taken before, so it stays empty for such a run.
  helper->kill();
  run.out = helper->stdout_text();
  run.err = helper->stderr_text();
  run.xdgOpenCalls = helper->stand_in_calls("xdg-open");
  return run;
}

}  // namespace brimvale::testing
