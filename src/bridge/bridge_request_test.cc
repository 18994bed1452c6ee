/*
 * Checks requests from the pure text helpers up to the file on disk. The first tests pin down the
 * name rule, the choice of bracket level and the exact Lua line that the file writer builds on.
 * The fixture's tests then call write_bridge_request on a scratch directory and set up real
 * obstacles there, such as a directory at the target name, to reach the second rename and the
 * error paths.
 */
#include "bridge/bridge_request.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json/json_text.h"
#include "platform/clock.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

TEST(BridgeToken, AllowsOnlyShortPlainNames) {
  // The text is a std::string so that the case with a zero byte keeps all four bytes; as a C
  // string it would end at "nul", which is a valid name.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {"a", true},
      {"Az09-._", true},
      {std::string(127, 'x'), true},
      {std::string(128, 'x'), false},
      {"with space", false},
      {"quote\"", false},
      {"back\\slash", false},
      {"caf\xc3\xa9", false},
      {"new\nline", false},
      {std::string("nul\0", 4), false},
      {"a]=]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bridge_token(c.text), c.ok) << c.text;
}

TEST(LongBracket, ChoosesTheFirstLevelTheTextDoesNotClose) {
  // "]=]]==]" closes level 1 at its first "]", level 0 at the second and level 2 at the third, so
  // 3 is the first free level. The search resumes one byte after each "]", which lets one bracket
  // end a sequence and begin the next.
  const struct {
    const char* text;
    std::size_t level;
  } cases[] = {
      {"{}", 1},
      {"[[x]]", 1},          // level 0 is never used, so ]] is harmless
      {"\"]=]\"", 2},
      {"]=] ]==]", 3},
      {"]==]", 1},           // only level 2 is closed
      {"]=]]==]", 3},        // overlapping brackets
      {"]=x", 1},
      {"]=]=]", 2},
      {"x]=", 2},            // the closing bracket would complete "]=" + "]"
      {"x]", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(long_bracket_level(c.text), c.level) << c.text;
  EXPECT_EQ(long_bracket_string("{}"), "[=[{}]=]");
  EXPECT_EQ(long_bracket_string("]=]"), "[==[]=]]==]");
}

TEST(BridgeRequestText, IsOneLuaLineWithTheFieldsInOrder) {
  EXPECT_EQ(bridge_request_text("0123456789abcdef", "sess", 1700000000, "ping", JsonValue::object()),
            "return { id = \"0123456789abcdef\", session = \"sess\", time = 1700000000, op = \"ping\", "
            "json = [=[{}]=] }\n");
  EXPECT_EQ(bridge_request_text("i", "s", 0, "op", JsonValue()),
            "return { id = \"i\", session = \"s\", time = 0, op = \"op\", json = [=[null]=] }\n");
  // The JSON text contains "]=]" and "]==]", so levels 1 and 2 are taken and the payload has to be
  // wrapped at level 3.
  JsonValue tricky = JsonValue::object();
  tricky.insert("text", JsonValue("a]=]b]==]"));
  EXPECT_EQ(bridge_request_text("i", "s", 1, "op", tricky),
            "return { id = \"i\", session = \"s\", time = 1, op = \"op\", "
            "json = [===[{\"text\":\"a]=]b]==]\"}]===] }\n");
}

class WriteBridgeRequest : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::filesystem::path dir = scratch / "work/bridge";
};

TEST_F(WriteBridgeRequest, WritesTheFileAndCreatesTheDirectory) {
  // The stamp counts whole seconds and may tick during the call, so it is bracketed by two
  // readings instead of compared with one.
  const std::uint64_t before = unix_now_secs();
  ASSERT_TRUE(write_bridge_request(dir, "abc", "s-1", "ping", JsonValue::object()));
  const std::uint64_t after = unix_now_secs();
  const std::string text = testing::read_whole_file(dir / "request.lua");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(return \{ id = "abc", session = "s-1", time = (\d+), op = "ping", json = \[=\[\{\}\]=\] \}\n)")))
      << text;
  const auto time = std::stoull(m[1]);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_FALSE(std::filesystem::exists(dir / "request.lua.tmp"));
}

TEST_F(WriteBridgeRequest, RefusesBadNamesWithoutTouchingFiles) {
  const struct {
    const char* id;
    const char* session;
    const char* op;
  } cases[] = {{"", "s", "op"}, {"i", "has space", "op"}, {"i", "s", ""}, {"i", "s\"", "op"}};
  for (const auto& c : cases) {
    const auto r = write_bridge_request(dir, c.id, c.session, c.op, JsonValue());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_request");
  }
  // Names are checked before the directory is created, so a refusal leaves not even an empty
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(WriteBridgeRequest, ReplacesTheLastRequest) {
  ASSERT_TRUE(write_bridge_request(dir, "one", "s", "ping", JsonValue()));
  ASSERT_TRUE(write_bridge_request(dir, "two", "s", "ping", JsonValue()));
  EXPECT_NE(testing::read_whole_file(dir / "request.lua").find("id = \"two\""), std::string::npos);
}

TEST_F(WriteBridgeRequest, ClearsWhatStandsInTheWayAndRenamesAgain) {
  // A file cannot be renamed over a directory, so the first rename fails; this directory is empty,
  // so it can be removed and the second rename succeeds.
  std::filesystem::create_directories(dir / "request.lua");
  ASSERT_TRUE(write_bridge_request(dir, "i", "s", "ping", JsonValue()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "request.lua"));
}

TEST_F(WriteBridgeRequest, ReportsTheSystemErrorWhenTheRenameFailsTwice) {
  // A directory that is not empty cannot be removed or replaced.
  std::filesystem::create_directories(dir / "request.lua/inside");
  const auto r = write_bridge_request(dir, "i", "s", "ping", JsonValue());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().code.starts_with("bridge_write: ")) << r.error().code;
  EXPECT_GT(r.error().code.size(), std::string("bridge_write: ").size());
  // Only the renames failed, so the fully written temporary file is still there; the next request
  // truncates it.
  EXPECT_TRUE(std::filesystem::exists(dir / "request.lua.tmp"));
}

TEST_F(WriteBridgeRequest, ReportsAnUnwritableDirectory) {
  // A plain file where the bridge directory should be.
  scratch.write_file("work/bridge", "x");
  const auto r = write_bridge_request(dir, "i", "s", "ping", JsonValue());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().code.starts_with("bridge_write: ")) << r.error().code;
}

}  // namespace
}  // namespace brimvale
