// ctest-resource-lock: default_ports
// The script for Resolve starting the helper when none answers on the
// default port range, and leaving a running one alone (the lock: it uses
// the default range, which other tests probe too).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/startup.h"
#include "support/default_ports.h"
#include "support/helper_process.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

// The launched helper runs detached; it is found by its binary and HOME.
std::vector<pid_t> helpers_with_home(const std::filesystem::path& home) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const auto binary = std::filesystem::canonical(helper_binary(), ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != binary) continue;
    const std::string env = read_whole_file(entry.path() / "environ");
    if (env.find(std::string("HOME=") + home.string() + '\0') == std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

class ResolveScriptLaunch : public DefaultPortsTest {};

TEST_F(ResolveScriptLaunch, StartsAHelperWhenNoneRunsAndLeavesARunningOneAlone) {
  TempDir home;
  const auto bin = home.make_dir("bin");
  home.write_file("bin/xdg-open", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/xdg-open.calls\"\n", 0755);
  SimResolve::Options o;
  o.script = true;
  o.profilesRoot = home.path() / "profiles";
  o.workDir = home.path() / "script";
  o.extraArgs = {"--launch-helper"};
  o.env = {{"HOME", home.path().string()},
           {"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))},
           {"BRIMVALE_FUSION_PROFILES", (home.path() / "profiles").string()}};
  auto script = std::make_unique<SimResolve>(o);
  EXPECT_NE(script->output().find("helper started " + std::string(BRIMVALE_BUILD_DIR) + "/resolve/../brimvale-resolve-helper"),
            std::string::npos)
      << script->output();

  std::vector<pid_t> launched;
  std::string opened;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && opened.empty()) {
    std::this_thread::sleep_for(50ms);
    opened = home.read_file("bin/xdg-open.calls");
  }
  launched = helpers_with_home(home.path());
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_NE(opened.find("http://127.0.0.1:" + std::to_string(kFirstDefaultPort) + "/open"), std::string::npos) << opened;

  // The launched helper sees the script's session through the same HOME.
  o.workDir = home.path() / "script2";
  auto second = std::make_unique<SimResolve>(o);
  EXPECT_NE(second->output().find("helper running on port " + std::to_string(kFirstDefaultPort)), std::string::npos)
      << second->output();
  EXPECT_EQ(helpers_with_home(home.path()).size(), 1u) << "a running helper is left alone";

  second->stop();
  script->stop();
  for (const pid_t pid : launched) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace brimvale::testing
