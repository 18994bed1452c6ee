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

}  // namespace
}  // namespace brimvale
