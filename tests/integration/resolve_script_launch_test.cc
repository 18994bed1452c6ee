// ctest-resource-lock: default_ports
// ctest-private-namespace
// The script for Resolve starting the helper when none answers on the
// default port range, and leaving a running one alone, found through its
// port file or the range but never in a server of another account (the
// lock: it uses the default range, which other tests probe too).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/startup.h"
#include "support/default_ports.h"
#include "support/helper_process.h"
#include "support/port_file.h"
#include "support/scripted_server.h"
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

class ResolveScriptLaunch : public DefaultPortsTest {
 protected:
  // The options of the script for Resolve under LuaJIT with HOME at `home`,
  // xdg-open recording in home/bin, looking for the helper and starting it.
  static SimResolve::Options script_options(const TempDir& home, std::string_view work) {
    const auto bin = home.make_dir("bin");
    home.write_file("bin/xdg-open", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/xdg-open.calls\"\n", 0755);
    SimResolve::Options o;
    o.script = true;
    o.profilesRoot = home.path() / "profiles";
    o.workDir = home.path() / work;
    o.extraArgs = {"--launch-helper"};
    o.env = {{"HOME", home.path().string()},
             {"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))},
             {"BRIMVALE_FUSION_PROFILES", (home.path() / "profiles").string()}};
    return o;
  }
};

const std::string kHelperAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 33\r\nConnection: close\r\n\r\n"
    R"({"app":"brimvale-resolve-helper"})";

TEST_F(ResolveScriptLaunch, StartsAHelperWhenNoneRunsAndLeavesARunningOneAlone) {
  TempDir home;
  SimResolve::Options o = script_options(home, "script");
  auto script = std::make_unique<SimResolve>(o);
  // The installed copy starts the helper whose path the install command
  // recorded in it.
  EXPECT_NE(script->output().find("helper started " + installed_helper_path().string()), std::string::npos)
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

// Servers of another account that answer like a helper: on the first port
// of the range (where a helper killed before had its port, still named by
// its file), or on the whole range. The script starts a helper of its own
// instead of taking a fake for it, and the next run finds that helper.
TEST_F(ResolveScriptLaunch, ServersOfAnotherAccountAreNoHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another account needs root";
  struct Case {
    const char* what;
    unsigned short fakes;  // ports of the range held, from the first
    bool staleFile;        // a port file left naming the first port
  } cases[] = {
      {"a fake on the first port, named by a stale port file", 1, true},
      {"the whole range held", kLastDefaultPort - kFirstDefaultPort + 1, false},
  };
  for (const Case& c : cases) {
    TempDir home;
    std::vector<std::unique_ptr<ScriptedServer>> fakes;
    for (unsigned short i = 0; i < c.fakes; ++i) {
      fakes.push_back(scripted_server_of(65534, static_cast<unsigned short>(kFirstDefaultPort + i), kHelperAnswer));
      ASSERT_TRUE(fakes.back()->listening()) << c.what;
    }
    const std::filesystem::path work = home.path() / ".local/share/Brimvale/Resolve";
    if (c.staleFile) {
      // A process of this account that is no helper runs under the pid.
      home.write_file(work / "helper.json",
                      R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":)" + std::to_string(kFirstDefaultPort) + "}",
                      0600);
    }
    SimResolve::Options o = script_options(home, "script");
    auto script = std::make_unique<SimResolve>(o);
    EXPECT_NE(script->output().find("helper started "), std::string::npos) << c.what << ": " << script->output();

    // The helper it started: past the fakes, and in its port file.
    std::optional<PortFileEntry> entry;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      entry = read_port_file(work / kPortFileName);
      if (entry && entry->pid != ::getpid()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(entry && entry->pid != ::getpid()) << c.what;
    const std::vector<pid_t> launched = helpers_with_home(home.path());
    EXPECT_EQ(launched, std::vector<pid_t>{entry->pid}) << c.what;
    if (c.fakes == 1) {
      EXPECT_EQ(entry->port, kFirstDefaultPort + 1) << c.what;
    } else {
      EXPECT_TRUE(entry->port < kFirstDefaultPort || entry->port > kLastDefaultPort) << c.what << ": " << entry->port;
    }

    o.workDir = home.path() / "script2";
    auto second = std::make_unique<SimResolve>(o);
    EXPECT_NE(second->output().find("helper running on port " + std::to_string(entry->port)), std::string::npos)
        << c.what << ": " << second->output();
    EXPECT_EQ(helpers_with_home(home.path()).size(), 1u) << c.what;

    second->stop();
    script->stop();
    for (const pid_t pid : launched) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace brimvale::testing
