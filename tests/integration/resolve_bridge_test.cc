// The Resolve methods through the real binary, with the simulated Resolve
// (tools/sim_resolve.py) answering in a Fusion profile under the helper's
// home where a test chooses the answers (replies, errors, silence, a slow
// poll), and the product's script otherwise: the RPC envelope around bridge
// results and errors, the media of the timeline becoming readable, calls
// from several connections at once, the profile roots looked in.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "support/helper_process.h"
#include "support/sim_resolve.h"
#include "support/json_of.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using testing::json_of;

using namespace std::chrono_literals;

std::string percent_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

class ResolveBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    helper = HelperProcess::start();
    ASSERT_NE(helper, nullptr);
  }

  // A simulated Resolve in the first default profile root under the
  // helper's home, watching the helper's own bridge directory.
  std::unique_ptr<SimResolve> start_sim(std::vector<std::string> extra = {},
                                        std::string_view root = ".local/share/DaVinciResolve/Fusion/Profiles") {
    SimResolve::Options o;
    o.profilesRoot = helper->home().path() / root;
    o.bridgeDir = helper->work_dir() / "bridge";
    o.announceDir = false;
    o.workDir = helper->home().path() / "sim";
    o.extraArgs = std::move(extra);
    o.env["HOME"] = helper->home().path().string();  // its default render folder is the helper's
    return std::make_unique<SimResolve>(o);
  }

  std::string rpc(std::string_view method, std::string_view params = "{}") { return helper->rpc(method, params); }

  std::unique_ptr<HelperProcess> helper;
};

TEST_F(ResolveBridge, WithoutASessionEveryMethodIsOffline) {
  EXPECT_EQ(rpc("resolve.ping"), R"({"error":"bridge_offline","ok":false})");
  EXPECT_EQ(rpc("resolve."), R"({"error":"bridge_offline","ok":false})");
  EXPECT_EQ(rpc("resolve.buildTimeline"), R"({"error":"bridge_offline","ok":false})");
}

TEST_F(ResolveBridge, ResultsAndErrorCodesComeBackInTheEnvelope) {
  auto sim = start_sim();
  EXPECT_EQ(rpc("resolve.ping"),
            R"({"ok":true,"result":{"pong":true,"product":"sim_resolve","script":"sim_resolve","session":"sim-session","version":"sim"}})");
  EXPECT_EQ(rpc("resolve.echo", R"({"b":[1,"two",null],"a":{"c":true}})"),
            R"({"ok":true,"result":{"a":{"c":true},"b":[1,"two",null]}})");
  EXPECT_EQ(rpc("resolve.", "{}"), R"({"error":"bad_request","ok":false})");
  EXPECT_EQ(rpc("resolve.noSuchThing"), R"({"error":"unknown_op","ok":false})");
  sim->set_control(R"({"importSubtitles":{"mode":"error","error":"timeline_locked"},"echo":{"reply":{"error":5}}})");
  EXPECT_EQ(rpc("resolve.importSubtitles"), R"({"error":"timeline_locked","ok":false})");
  EXPECT_EQ(rpc("resolve.echo"), R"({"error":"bridge_error","ok":false})");
  // A request without params sends null; the audio goes to the helper's render folder.
  const auto reply = helper->rpc_call(R"({"method":"resolve.clipTimeline"})");
  const JsonValue clip = json_of(reply.body).get("result");
  EXPECT_EQ(clip.get("clipped"), JsonValue(true)) << reply.body;
  const std::string path(clip.get("path").as_text().value_or(""));
  EXPECT_EQ(path.rfind((helper->work_dir() / "render/timeline-audio-").string(), 0), 0u) << path;
  EXPECT_EQ(helper->get("/file?path=" + percent_encoded(path) + "&length=4").body, "RIFF");
  EXPECT_NE(testing::read_whole_file(helper->work_dir() / "bridge/request.lua").find("op = \"clipTimeline\", json = [=[null]=] }"),
            std::string::npos);
}

TEST_F(ResolveBridge, ContextMakesTheTimelineMediaReadable) {
  auto sim = start_sim();
  const std::string media = (sim->media_dir() / "Take 2 (room).wav").string();
  const std::string target = "/file?path=" + percent_encoded(media) + "&length=4";
  const auto before = helper->get(target);
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, "path_not_allowed");

  const JsonValue context = json_of(rpc("resolve.context"));
  ASSERT_EQ(context.get("ok"), JsonValue(true)) << to_json_text(context);
  EXPECT_EQ(context.get("result").get("timeline").get("name"), JsonValue("Sim Timeline"));

  const auto after = helper->get(target);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "RIFF");
  // Only the timeline's files, not their folder.
  const auto other = helper->get("/file?path=" + percent_encoded((sim->media_dir() / "x.wav").string()));
  EXPECT_EQ(other.body, "path_not_allowed");
}

TEST_F(ResolveBridge, APingThatGetsNoAnswerReportsOfflineAfterItsTimeout) {
  auto sim = start_sim({"--mode", "silent"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rpc("resolve.ping"), R"({"error":"bridge_offline","ok":false})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 30s);
}

TEST_F(ResolveBridge, CallsFromSeveralConnectionsAreAnsweredOneAfterAnother) {
  // The peer looks for requests every 100 ms; requests written side by side
  // would replace each other before it saw them.
  auto sim = start_sim({"--poll-ms", "100"});
  std::vector<std::future<std::string>> calls;
  for (int k = 0; k < 3; ++k) {
    calls.push_back(std::async(std::launch::async, [this, k] {
      return rpc("resolve.echo", "{\"k\":" + std::to_string(k) + "}");
    }));
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(calls[k].get(), "{\"ok\":true,\"result\":{\"k\":" + std::to_string(k) + "}}");
  }
}

TEST_F(ResolveBridge, FindsProfilesUnderTheSecondDefaultRoot) {
  SimResolve::Options o;
  o.script = true;
  o.profilesRoot = helper->home().path() / ".local/share/DaVinciResolve/configs/Fusion/Profiles";
  o.workDir = helper->home().path() / "script";
  o.env["HOME"] = helper->home().path().string();
  SimResolve script(o);
  EXPECT_EQ(json_of(rpc("resolve.ping")).get("result").get("session"), JsonValue(script.session()));
}

TEST(ResolveBridgeProfiles, TheProfilesVariableReplacesTheDefaultRoots) {
  auto home = std::make_shared<TempDir>();
  HelperOptions options;
  options.env["BRIMVALE_FUSION_PROFILES"] = (home->path() / "custom").string();
  auto helper = HelperProcess::start(options, home);
  ASSERT_NE(helper, nullptr);
  SimResolve::Options o;
  o.profilesRoot = home->path() / ".local/share/DaVinciResolve/Fusion/Profiles";
  o.bridgeDir = helper->work_dir() / "bridge";
  o.workDir = home->path() / "sim-default";
  auto in_default_root = std::make_unique<SimResolve>(o);
  EXPECT_EQ(helper->rpc("resolve.ping"), R"({"error":"bridge_offline","ok":false})");
  o.profilesRoot = home->path() / "custom";
  o.session = "custom-session";
  o.workDir = home->path() / "sim-custom";
  auto in_custom_root = std::make_unique<SimResolve>(o);
  EXPECT_EQ(json_of(helper->rpc("resolve.ping")).get("result").get("session"), JsonValue("custom-session"));
}

}  // namespace
}  // namespace brimvale::testing
