#include "bridge/resolve_methods.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.h"
#include "json/json_text.h"
#include "rpc/allowed_sources.h"
#include "support/rpc_records.h"
#include "support/temp_dir.h"
#include "support/sim_resolve.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::json_of;

using namespace std::chrono_literals;

TEST(TimelineFilePaths, CollectsVideoThenAudioItemsAndSkipsTheRest) {
  const JsonValue result = json_of(R"({"timeline":{"tracks":{
      "audio":[{"items":[{"filePath":"/m/a1.wav"}]}],
      "video":[{"items":[{"filePath":"/m/v1.mov"},{"filePath":5},{"name":"title"},{"filePath":"/m/v2.mov"}]},
               {"items":"none"},
               7,
               {"items":[{"filePath":"rel/v3.mov"}]}]}}})");
  EXPECT_EQ(timeline_file_paths(result),
            (std::vector<std::string>{"/m/v1.mov", "/m/v2.mov", "rel/v3.mov", "/m/a1.wav"}));
  for (const char* shape : {"null", "[]", R"({"timeline":[]})", R"({"timeline":{"tracks":{"video":{}}}})",
                            R"({"timeline":{"tracks":{"video":[{"items":{}}],"audio":"x"}}})"}) {
    EXPECT_TRUE(timeline_file_paths(json_of(shape)).empty()) << shape;
  }
}

class ResolveMethod : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  Bridge bridge{scratch / "work/bridge", {scratch / "Profiles"}};
  testing::RpcRecords records;
  RpcContext& ctx = records.ctx();
  AllowedSources& sources = records.sources();

  testing::SimResolve::Options options() {
    testing::SimResolve::Options o;
    o.profilesRoot = scratch / "Profiles";
    o.bridgeDir = scratch / "peer";
    o.workDir = scratch / "sim";
    return o;
  }
};

TEST_F(ResolveMethod, ContextRegistersTheTimelineMediaAndReturnsTheResultUnchanged) {
  testing::SimResolve sim(options());
  const auto r = resolve_method(ctx, bridge, "resolve.context", JsonValue::object(), 60s);
  ASSERT_TRUE(r) << r.error().code;
  const auto paths = timeline_file_paths(*r);
  ASSERT_FALSE(paths.empty());
  for (const auto& p : paths) {
    EXPECT_TRUE(sources.contains(p)) << p;
    EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
  }
  // Nothing else becomes readable, and other methods register nothing.
  EXPECT_FALSE(sources.contains((sim.media_dir() / "other.wav").string()));
  sim.set_control(R"({"echo":{"reply":{"ok":true,"result":{"timeline":{"tracks":{"video":[{"items":[{"filePath":"/x/y.wav"}]}]}}}}}})");
  ASSERT_TRUE(resolve_method(ctx, bridge, "resolve.echo", JsonValue::object(), 60s));
  EXPECT_FALSE(sources.contains("/x/y.wav"));
}

TEST_F(ResolveMethod, TheRestOfTheNameIsTheOperation) {
  EXPECT_EQ(resolve_method(ctx, bridge, "resolve.", JsonValue(), 60s).error().code, "bridge_offline");
  testing::SimResolve sim(options());
  EXPECT_EQ(resolve_method(ctx, bridge, "resolve.", JsonValue(), 60s).error().code, "bad_request");
  EXPECT_EQ(resolve_method(ctx, bridge, "resolve.fooBar", JsonValue(), 60s).error().code, "unknown_op");
  const auto r = resolve_method(ctx, bridge, "resolve.buildTimeline", json_of(R"({"name":"Cut 1"})"), 600s);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->get("timelineName").as_text(), std::optional<std::string_view>("Cut 1"));
  std::vector<std::string> ops;
  for (const auto& line : sim.log_lines()) {
    const JsonValue entry = json_of(line);
    if (auto op = entry.get("op").as_text()) ops.emplace_back(*op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"fooBar", "buildTimeline"}));
}

}  // namespace
}  // namespace brimvale
