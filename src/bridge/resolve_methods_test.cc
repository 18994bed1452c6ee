#include "bridge/resolve_methods.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.h"
#include "json/json_text.h"
#include "rpc/allowed_sources.h"
#include "support/rpc_records.h"
#include "support/temp_dir.h"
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

// A render may go only into the render folder; the text is judged as the
// file fence judges it, so ".." cannot climb out and a sibling whose name
// begins alike is outside.
TEST(RenderTargetAllowed, OnlyTheRenderFolderAndBelow) {
  testing::RpcRecords records;
  const std::string render = records.dirs().renderDir.native();
  const std::string home = records.dirs().homeDir.native();
  struct Case {
    std::string params;
    bool allowed;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"dir":null})", true},
      {R"({"dir":")" + render + R"("})", true},
      {R"({"dir":")" + render + R"(/sub/./deeper/"})", true},
      {R"({"dir":")" + home + R"(/Music"})", false},
      {R"({"dir":")" + render + R"(/../../../.config/autostart"})", false},
      {R"({"dir":")" + render + R"(-other"})", false},
      {R"({"dir":"render"})", false},
      {R"({"dir":""})", false},
      {R"({"dir":5})", false},
      {R"({"dir":["/"]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_target_allowed(records.dirs(), json_of(c.params)), c.allowed) << c.params;
  }
}

}  // namespace
}  // namespace brimvale
