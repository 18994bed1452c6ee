// "ffmpeg.decode" through the real binary with the real ffmpeg: the panel
// starts a decode, polls it, reads the samples back through GET /file and
// deletes them with file.delete.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "json/json_text.h"
#include "support/helper_process.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::json_of;

namespace fs = std::filesystem;
using testing::json_quote;
using namespace std::chrono_literals;


TEST(DecodeEndToEnd, SamplesAreDecodedReadBackAndDeleted) {
  auto helper = testing::HelperProcess::start();
  ASSERT_TRUE(helper);
  const fs::path media = helper->work_dir() / "tmp" / "clip.wav";
  fs::create_directories(media.parent_path());
  // One second of tone at 22050 samples/s. The rate differs from the 8000 asked for below, so the
  // decode has to resample and the byte count can prove it.
  const std::string make = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                           "sine=frequency=300:sample_rate=22050:duration=1 '" + media.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  const JsonValue started =
      json_of(helper->rpc("ffmpeg.decode", R"({"path": )" + json_quote(media.string()) + R"(, "sampleRate": 8000})"));
  ASSERT_EQ(started.get("ok"), JsonValue(true)) << to_json_text(started);
  // A missing id becomes an empty string, so the length check reports it instead of the test
  // reading an empty optional.
  const std::string id(started.get("result").get("taskId").as_text().value_or(""));
  EXPECT_EQ(id.size(), 24u);

  JsonValue snap;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    snap = json_of(helper->rpc("task.get", R"({"taskId": )" + json_quote(id) + "}")).get("result");
    // Leaves the loop on any state other than "running", failures included, so a failed decode
    // ends at once and the assertion prints its snapshot. After 20 s the last snapshot still says
    // "running" and fails there too.
    if (snap.get("state").as_text() != "running") break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  const std::string out(snap.get("result").get("path").as_text().value_or(""));
  EXPECT_EQ(fs::path(out), helper->work_dir() / "tmp" / ("decode-" + id + ".raw"));

  // The length asked for is far above the 16000 bytes expected, so surplus samples would show up
  // as well.
  const auto reply = helper->get("/file?path=" + out + "&offset=0&length=100000");
  EXPECT_EQ(reply.body.size(), 16000u);  // 1 s at 8000 samples/s, 2 bytes each

  // The outer object is the envelope of the call, the inner one the result of file.delete.
  EXPECT_EQ(helper->rpc("file.delete", R"({"path": )" + json_quote(out) + "}"), R"({"ok":true,"result":{"ok":true}})");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace brimvale
