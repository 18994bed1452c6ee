/*
 * Runs wait_bridge_response against preference files in a scratch directory, with no script
 * involved. Cases whose answer is already saved call it directly, often with a zero timeout, while
 * those about later changes run it on a second thread and replace the file under it. Together they
 * separate the three outcomes: a decoded answer, an unreadable answer that fails at once, and a
 * timeout when nothing matches the id.
 */
#include "bridge/bridge_response.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "json/json_text.h"
#include "support/temp_dir.h"
#include "support/sim_resolve.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using testing::fusion_prefs_text;
using testing::hex_of;

// Puts a Session entry ahead of the Response, so the lookup has to find its value by key and not
// by position.
std::string prefs_with_response(std::string_view value) {
  return fusion_prefs_text("Session = \"7b7d\",\n\t\t\tResponse = \"" + std::string(value) + "\",");
}

class WaitBridgeResponse : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::filesystem::path prefs = scratch / "Profiles/Default/Fusion.prefs";

  void save(std::string_view response_value) { testing::replace_file(prefs, prefs_with_response(response_value)); }
};

TEST_F(WaitBridgeResponse, ReturnsTheAnswerForItsId) {
  save("abc:" + hex_of(R"({"ok":true,"result":[1,"\u00e9"]})"));
  const auto r = wait_bridge_response(prefs, "abc", 0ms);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(to_json_text(*r), "{\"ok\":true,\"result\":[1,\"\xc3\xa9\"]}");
}

TEST_F(WaitBridgeResponse, UnreadableAnswersFailAtOnce) {
  // "{}" is four hex digits, so dropping the first leaves an odd three. The byte ff cannot occur
  // in UTF-8, and an empty answer is not JSON.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"odd length", "abc:" + hex_of("{}").substr(1)},
      {"bad digit", "abc:7x7d"},
      {"not UTF-8", "abc:" + hex_of("\"\xff\"")},
      {"not JSON", "abc:" + hex_of("{oops")},
      {"empty answer", "abc:"},
  };
  for (const auto& c : cases) {
    save(c.value);
    const auto started = std::chrono::steady_clock::now();
    // The long timeout makes the two outcomes easy to tell apart: a failure on sight ends far
    // below the 30 s bound, a wrongly continued wait runs to 60 s.
    const auto r = wait_bridge_response(prefs, "abc", 60s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "bridge_bad_response") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for the timeout: " << c.name;
  }
}

TEST_F(WaitBridgeResponse, TimesOutWithoutAnAnswerForItsId) {
  // A zero timeout still allows one look, so each case is examined once and then times out without
  // slowing the test.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"another id", "abd:" + hex_of("{}")},
      {"id is a prefix", "ab:" + hex_of("{}")},
      {"no colon", "abc" + hex_of("{}")},
  };
  for (const auto& c : cases) {
    save(c.value);
    const auto r = wait_bridge_response(prefs, "abc", 0ms);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "bridge_timeout") << c.name;
  }
  // A missing file, and a file without the block.
  EXPECT_EQ(wait_bridge_response(scratch / "missing/Fusion.prefs", "abc", 50ms).error().code, "bridge_timeout");
  testing::replace_file(prefs, "{ Global = { } }");
  EXPECT_EQ(wait_bridge_response(prefs, "abc", 50ms).error().code, "bridge_timeout");
}

TEST_F(WaitBridgeResponse, PicksUpAnAnswerSavedWhileWaiting) {
  save("other:" + hex_of("{}"));
  auto waiting = std::async(std::launch::async, [&] { return wait_bridge_response(prefs, "abc", 10s); });
  // Gives the waiter time to examine the answer for the other id first, so that the right one has
  // to be found by a later look.
  std::this_thread::sleep_for(100ms);
  save("abc:" + hex_of(R"({"ok":true})"));
  const auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(to_json_text(*r), R"({"ok":true})");
}

// Two saves within one timestamp tick: the second has the same modification
// time (and here the same size) as the first, but it is a new file.
TEST_F(WaitBridgeResponse, NoticesASaveThatKeptTheModificationTime) {
  testing::replace_file_with_mtime(prefs, prefs_with_response("abd:" + hex_of(R"({"ok":true})")), 1700000000);
  auto waiting = std::async(std::launch::async, [&] { return wait_bridge_response(prefs, "abc", 10s); });
  std::this_thread::sleep_for(150ms);
  // The ids "abd" and "abc" have the same length, which keeps the file size equal as well.
  testing::replace_file_with_mtime(prefs, prefs_with_response("abc:" + hex_of(R"({"ok":true})")), 1700000000);
  const auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(to_json_text(*r), R"({"ok":true})");
}

TEST_F(WaitBridgeResponse, WorksWithoutTheProfileDirectory) {
  // No directory to watch yet: the wait falls back to polling and still
  // sees the file once it appears.
  auto waiting = std::async(std::launch::async, [&] { return wait_bridge_response(prefs, "abc", 10s); });
  // The loop calls watch() again on each turn, so the directory is picked up once it exists; until
  // then the stamp is compared about every 40 ms.
  std::this_thread::sleep_for(100ms);
  save("abc:" + hex_of(R"({"ok":true})"));
  const auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().code;
}

TEST_F(WaitBridgeResponse, AFifoInPlaceOfTheFileIsNoAnswer) {
  std::filesystem::create_directories(prefs.parent_path());
  // Opening a FIFO for reading normally blocks until a writer comes, which would hold the wait far
  // beyond its own timeout.
  ASSERT_EQ(::mkfifo(prefs.c_str(), 0600), 0);
  auto waiting = std::async(std::launch::async, [&] { return wait_bridge_response(prefs, "abc", 200ms); });
  if (waiting.wait_for(5s) != std::future_status::ready) {
    // Let the blocked open go, so the test ends.
    UniqueFd writer(::open(prefs.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // FAIL returns from the test, and the destructor of a future from std::async waits for its
    // thread, so the blocked open has to be released first.
    FAIL() << "the wait blocked on the FIFO";
  }
  const auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bridge_timeout");

  // Once a saved file is back, the answer is read.
  save("abc:" + hex_of(R"({"ok":true})"));
  EXPECT_TRUE(wait_bridge_response(prefs, "abc", 1s));
}

}  // namespace
}  // namespace brimvale
