// A preference file that is no file: a FIFO put in place of a profile's
// Fusion.prefs while the helper waits there for an answer. The call ends
// with its own code when its time is up, and the bridge serves the next
// call from the live profile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/helper_process.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProfiles = ".local/share/DaVinciResolve/Fusion/Profiles";

TEST(BridgeHostilePrefs, AFifoForFusionPrefsEndsOneCallAndHoldsNoOther) {
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  const fs::path root = helper->home().path() / kProfiles;

  SimResolve::Options o;
  o.profilesRoot = root;
  o.bridgeDir = helper->work_dir() / "bridge";
  o.announceDir = false;
  o.workDir = helper->home().path() / "sim";
  o.env["HOME"] = helper->home().path().string();
  SimResolve live(o);

  // A newer session nobody answers, whose file turns into a FIFO as soon as
  // its request is written (after the session was chosen).
  const fs::path trap_bridge = helper->home().path() / "trap-bridge";
  const fs::path trap = root / "Trap/Fusion.prefs";
  replace_file(trap, fusion_prefs_text("Session = \"" +
                                       hex_of(R"({"dir":")" + trap_bridge.string() + R"(","session":"trap"})") + "\","));
  set_mtime(trap, std::time(nullptr) + 86400);
  auto swapped = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(trap_bridge / "request.lua")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    const fs::path fifo = trap.string() + ".fifo";
    return ::mkfifo(fifo.c_str(), 0600) == 0 && std::rename(fifo.c_str(), trap.c_str()) == 0;
  });

  EXPECT_EQ(helper->rpc("resolve.ping"), R"({"error":"bridge_offline","ok":false})");
  EXPECT_TRUE(swapped.get());
  struct stat st {};
  ASSERT_EQ(::stat(trap.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // The FIFO is no candidate; the live profile answers.
  const std::string pong = helper->rpc("resolve.ping");
  EXPECT_NE(pong.find(R"("session":"sim-session")"), std::string::npos) << pong;
}

}  // namespace
}  // namespace brimvale::testing
