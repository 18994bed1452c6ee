// Test helpers for the Resolve bridge: a peer of the helper as a child
// process, either the simulated Resolve (tools/sim_resolve.py) or the
// product's own script for Resolve under LuaJIT against the stub Fusion and
// Resolve (tests/resolve/run_with_stub.lua), and small writers for Fusion
// preference files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace brimvale::testing {

// Lowercase hex of the bytes of `text`.
std::string hex_of(std::string_view text);

// A Fusion.prefs text with other blocks around the helper's block, which
// holds `block_body` (for example `Session = "..."`), nested under Global.
std::string fusion_prefs_text(std::string_view block_body);

// Writes `content` to a temporary name beside `path` and renames it over
// `path` (parents created), the way Fusion saves: a new file every time.
void replace_file(const std::filesystem::path& path, std::string_view content);

// The same, with the new file's modification time set before the rename (a
// save on a file system whose clock ticks in whole seconds).
void replace_file_with_mtime(const std::filesystem::path& path, std::string_view content, std::int64_t secs);

// Sets the modification time of `path` (links followed).
void set_mtime(const std::filesystem::path& path, std::int64_t secs, std::int64_t nanos = 0);

// The copy of the script that brimvale-resolve-install-script writes, made
// once per test process from an installed layout of this build (the install
// command, the joined script and the helper in a scratch prefix), so the
// tests run what a user's Resolve runs: the copy with the helper's path
// recorded in it. The prefix's helper is installed_helper_path().
const std::filesystem::path& installed_script_copy();
std::filesystem::path installed_helper_path();

class SimResolve {
 public:
  struct Options {
    std::filesystem::path profilesRoot;  // the profile goes in profilesRoot/profile
    std::string profile = "Default";
    std::string session = "sim-session";
    std::filesystem::path bridgeDir;     // watched for request.lua
    bool announceDir = true;             // put "dir" in the session record
    std::filesystem::path workDir;       // log, control, output files and media go here
    std::vector<std::string> extraArgs;  // more command-line switches
    // Run the script for Resolve (build/resolve/Brimvale.lua) instead of the
    // simulator. It chooses its own session (read back from its first line
    // into session()); an empty bridgeDir lets it derive its folder from the
    // environment as the helper does; announceDir does not apply, the log
    // holds a line for each request the script answered, and the control
    // file takes the stub's switches.
    bool script = false;
    // The script file to run; empty for installed_script_copy().
    std::filesystem::path scriptFile;
    // The Resolve version and edition the stub behaves as (a profile of
    // tests/resolve/resolve_stub.lua); empty for the stub's default.
    std::string resolveProfile;
    // Wait for the script's "session" line (off for a script expected to
    // end at once).
    bool awaitSession = true;
    // Variables added to (or replacing those of) the test's environment.
    std::map<std::string, std::string> env;
  };

  // Starts the peer and waits until it has announced its session (a test
  // failure is recorded when it does not within 20 s).
  explicit SimResolve(Options options);
  // Stops it (SIGTERM) if it still runs.
  ~SimResolve();
  SimResolve(const SimResolve&) = delete;
  SimResolve& operator=(const SimResolve&) = delete;

  // Stops the peer and waits: the record is then stored as "stopped". The
  // script is stopped through a stop file in its bridge folder (as a user
  // of the free edition stops it), the simulator by SIGTERM.
  void stop();
  // Ends the peer at once with SIGKILL, as when Resolve is killed.
  void kill();
  // Waits up to `limit` for the peer to end by itself; whether it has.
  bool wait_for_exit(std::chrono::milliseconds limit);
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Everything the peer printed so far.
  std::string output() const;

  std::filesystem::path prefs_path() const;
  std::filesystem::path log_path() const { return options_.workDir / "sim.log"; }
  std::filesystem::path control_path() const { return options_.workDir / "control.json"; }
  std::filesystem::path media_dir() const { return options_.workDir / "media"; }
  std::filesystem::path output_path() const { return options_.workDir / "sim.out"; }
  const std::string& session() const { return options_.session; }
  const std::filesystem::path& bridge_dir() const { return options_.bridgeDir; }

  // Replaces the control file (read by the peer before every request).
  void set_control(std::string_view json) const;

  // The lines of the peer's log, each one JSON object.
  std::vector<std::string> log_lines() const;

 private:
  Options options_;
  std::optional<ChildProcess> child_;
};

}  // namespace brimvale::testing
