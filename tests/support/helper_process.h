// The real helper binary as a child process of a test, with an isolated
// home, recording stand-ins for xdg-open and pgrep first on PATH, and a
// fixed free port unless the test asks for the default range.
//
//   brimvale::testing::HelperOptions options;         // defaults shown in the struct
//   options.env["BRIMVALE_FUSION_PROFILES"] = "...";   // extra variables
//   auto helper = brimvale::testing::HelperProcess::start(options);
//   ASSERT_TRUE(helper);                // started and answered GET /ping
//   helper->port(); helper->token();    // the token is read from GET /open
//   helper->rpc("host.info", "{}");     // the body of POST /rpc, e.g. {"ok":true,"result":{...}}
//   helper->rpc_call(R"({"method":"task.get","params":{"taskId":"x"}})");  // any body
//   helper->get("/file?path=...");      // GET/POST with token and Host set
//   helper->post("/file/write?path=...", bytes);
//   helper->home();                     // TempDir: the helper's HOME
//   helper->work_dir();                 // HOME/.local/share/Brimvale/Resolve
//   helper->stand_in_calls("xdg-open"); // argument lines the stand-in recorded
//   helper->wait_exit(std::chrono::seconds(5));   // exit status, or nullopt
//
// For a run that is expected to end by itself (--version, a helper found
// by the probe, no free port) use run_helper_to_exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

// ${BRIMVALE_BUILD_DIR}/brimvale-resolve-helper and the -localhost build.
std::filesystem::path helper_binary();
std::filesystem::path localhost_helper_binary();

// A program placed first on PATH that appends one line per call to
// <bin dir>/<name>.calls (its arguments separated by single spaces) and then
// runs `script` (shell text; the default exits 0).
struct StandIn {
  std::string name;
  std::string script = "exit 0";
};

struct HelperOptions {
  std::filesystem::path binary = helper_binary();
  std::vector<std::string> args = {"--no-browser"};
  // Extra environment variables (or overrides of HOME, PATH, ...). The
  // base environment is HOME=<temp home>, PATH=<stand-in dir>:<the test's
  // PATH>, LANG=C.UTF-8, and BRIMVALE_HELPER_PORT=<free port> when
  // fixedPort is set.
  std::map<std::string, std::string> env;
  // Variables to leave out of the base environment (e.g. "HOME").
  std::vector<std::string> unset;
  bool fixedPort = true;
  // Where to wait for the helper when fixedPort is false (the default
  // range). 0 means: do not wait at all.
  unsigned short expectPort = 0;
  // Stand-ins on PATH; xdg-open and pgrep record and exit 0 by default.
  std::vector<StandIn> standIns = {{"xdg-open"}, {"pgrep"}};
  // Wait for GET /ping to answer before start() returns.
  bool waitReady = true;
  std::chrono::milliseconds startTimeout{10000};
};

class HelperProcess {
 public:
  // Starts the helper and waits until it answers GET /ping (unless there is
  // no port to wait on). Returns nullptr, with a test failure added, when it
  // does not come up. `home` is used as HOME when given (it must outlive the
  // helper); otherwise the helper gets a TempDir of its own.
  static std::unique_ptr<HelperProcess> start(const HelperOptions& options = {},
                                              std::shared_ptr<TempDir> home = nullptr);
  // Kills the helper if it still runs and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const noexcept { return child_ ? child_->pid() : -1; }
  unsigned short port() const noexcept { return port_; }
  // The token, read once from the Location of GET /open.
  const std::string& token();

  const TempDir& home() const noexcept { return *home_; }
  std::shared_ptr<TempDir> shared_home() const noexcept { return home_; }
  std::filesystem::path work_dir() const;
  const std::filesystem::path& bin_dir() const noexcept { return binDir_; }

  // POST /rpc {"method":method,"params":params_json} with the token; the
  // answer's body ("" when none came).
  std::string rpc(std::string_view method, std::string_view params_json = "{}");
  // POST /rpc with `body` as it is; the whole reply.
  HttpReply rpc_call(std::string_view body);
  // GET and POST with the Host and token headers (plus `headers`).
  HttpReply get(std::string_view target, const Headers& headers = {});
  HttpReply post(std::string_view target, std::string_view body, const Headers& headers = {});

  // Lines recorded by the stand-in `name`, in order.
  std::vector<std::string> stand_in_calls(std::string_view name) const;
  // The same once at least `count` lines are there, or when `timeout`
  // passes (for stand-ins that the helper runs beside serving).
  std::vector<std::string> wait_for_stand_in_calls(std::string_view name, std::size_t count,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Waits for the process to end: its exit status (128 + signal when killed
  // by one), or nothing when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // SIGKILL and reap.
  void kill();

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  HelperProcess() = default;

  std::shared_ptr<TempDir> home_;
  std::unique_ptr<TempDir> scratch_;
  std::filesystem::path binDir_;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
  std::optional<ChildProcess> child_;
  std::optional<int> status_;
  unsigned short port_ = 0;
  std::mutex tokenMutex_;
  std::string token_;
};

struct ExitedRun {
  std::optional<int> status;  // nothing when it did not end in time (it is then killed)
  std::string out;
  std::string err;
  std::vector<std::string> xdgOpenCalls;
};

// Runs the helper with `options` (not waiting for it to answer) until it
// ends by itself or `timeout` passes. With fixedPort set, a free port is
// still chosen unless options.env names BRIMVALE_HELPER_PORT.
ExitedRun run_helper_to_exit(HelperOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                             std::shared_ptr<TempDir> home = nullptr);

}  // namespace brimvale::testing
