// A call to a script that announces a heartbeat: answered while the
// heartbeat is fresh, refused at once when it is stale, and ended as
// offline when it stops during the wait. Files only; no process is started.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>

#include "bridge/bridge.h"
#include "json/json_text.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

class Heartbeat : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::filesystem::path bridgeDir = scratch / "bridge";
  std::filesystem::path prefs = scratch / "Profiles/Default/Fusion.prefs";
  Bridge bridge{scratch / "unused", {scratch / "Profiles"}};

  void announce(std::string_view heartbeat) {
    std::string record = R"({"dir":)" + to_json_text(JsonValue(bridgeDir.string())) +
                         R"(,"session":"s1","state":"running")";
    if (!heartbeat.empty()) record += R"(,"heartbeat":)" + std::string(heartbeat);
    record += "}";
    testing::replace_file(prefs, testing::fusion_prefs_text("Session = \"" + testing::hex_of(record) + "\","));
  }

  void beat(std::int64_t secs_ago) {
    testing::write_file(bridgeDir / "heartbeat", "");
    testing::set_mtime(bridgeDir / "heartbeat", static_cast<std::int64_t>(std::time(nullptr)) - secs_ago);
  }

  std::string code_of(std::chrono::milliseconds timeout) {
    auto r = bridge.call("ping", JsonValue::object(), timeout);
    return r ? "ok" : r.error().code;
  }
};

TEST_F(Heartbeat, AStaleHeartbeatIsOfflineAtOnceAndNoneMeansNoCheck) {
  announce("1");
  beat(10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(5000ms), "bridge_offline");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(std::filesystem::exists(bridgeDir / "request.lua")) << "nothing is sent to a gone script";

  announce("1");
  std::filesystem::remove(bridgeDir / "heartbeat");
  EXPECT_EQ(code_of(5000ms), "bridge_offline") << "a promised heartbeat that is missing";

  // A record without a heartbeat (an older script) is waited for as before;
  // so is one whose period makes no sense.
  for (const char* period : {"", "0", "\"x\"", "1e9"}) {
    announce(period);
    EXPECT_EQ(code_of(300ms), "bridge_offline") << "a ping's timeout, after the wait: " << period;
    EXPECT_TRUE(std::filesystem::exists(bridgeDir / "request.lua")) << period;
    std::filesystem::remove(bridgeDir / "request.lua");
  }
}

TEST_F(Heartbeat, AHeartbeatThatStopsDuringTheWaitEndsIt) {
  announce("1");
  beat(0);
  auto waiting = std::async(std::launch::async, [&] {
    auto r = bridge.call("clipTimeline", JsonValue::object(), 60s);
    return r ? std::string("ok") : r.error().code;
  });
  // Fresh for a while: the call waits on.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
    beat(0);
  }
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "bridge_offline");
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace brimvale
