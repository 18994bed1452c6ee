#include "bridge/session_discovery.h"
#include "bridge/prefs_scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_text.h"
#include "platform/environment.h"
#include "support/temp_dir.h"
#include "support/sim_resolve.h"

namespace brimvale {
namespace {

using testing::fusion_prefs_text;
using testing::hex_of;

TEST(FusionProfileRoots, UsesTheOverrideOrTheTwoDefaults) {
  EXPECT_EQ(fusion_profile_roots(fixed_env({}), "/home/u"),
            (std::vector<std::filesystem::path>{"/home/u/.local/share/DaVinciResolve/Fusion/Profiles",
                                                "/home/u/.local/share/DaVinciResolve/configs/Fusion/Profiles"}));
  EXPECT_EQ(fusion_profile_roots(fixed_env({{"BRIMVALE_FUSION_PROFILES", "/p"}}), "/home/u"),
            (std::vector<std::filesystem::path>{"/p"}));
  EXPECT_EQ(fusion_profile_roots(fixed_env({{"BRIMVALE_FUSION_PROFILES", ""}}), "/home/u"),
            (std::vector<std::filesystem::path>{""}));
}

class FindLiveSession : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::filesystem::path rootA_ = scratch / "a";
  std::filesystem::path rootB_ = scratch / "b";

  // Saves a profile's Fusion.prefs holding `record` (JSON text) with the
  // given modification time.
  std::filesystem::path profile(const std::filesystem::path& root, std::string_view name,
                                std::string_view record, std::int64_t mtime) {
    const auto path = root / name / "Fusion.prefs";
    testing::replace_file(path, fusion_prefs_text("Session = \"" + hex_of(record) + "\","));
    testing::set_mtime(path, mtime);
    return path;
  }

  std::string chosen_session() {
    const auto s = find_live_session({rootA_, rootB_});
    if (!s) return "(none)";
    return std::string(s->record.get("session").as_text().value_or("?"));
  }
};

TEST_F(FindLiveSession, NewestLiveRecordWins) {
  profile(rootA_, "Default", R"({"session":"old"})", 1000);
  const auto newest = profile(rootB_, "Work", R"({"session":"new","dir":"/d"})", 2000);
  const auto s = find_live_session({rootA_, rootB_});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prefsPath, newest);
  EXPECT_EQ(s->modified, (FileTime{2000, 0}));
  EXPECT_EQ(to_json_text(s->record), R"({"dir":"/d","session":"new"})");
}

TEST_F(FindLiveSession, NanosecondsBreakTiesAndEqualTimesKeepTheFirst) {
  const auto first = profile(rootA_, "One", R"({"session":"first"})", 1000);
  profile(rootB_, "Two", R"({"session":"second"})", 1000);
  EXPECT_EQ(find_live_session({rootA_, rootB_})->prefsPath, first);
  testing::set_mtime(rootB_ / "Two/Fusion.prefs", 1000, 1);
  EXPECT_EQ(chosen_session(), "second");
}

TEST_F(FindLiveSession, SkipsStoppedAndBrokenRecords) {
  profile(rootA_, "Live", R"({"session":"live","state":"running"})", 1000);
  profile(rootA_, "Stopped", R"({"session":"gone","state":"stopped"})", 5000);
  const auto bad_hex = rootB_ / "BadHex/Fusion.prefs";
  testing::replace_file(bad_hex, fusion_prefs_text("Session = \"7b7\","));
  testing::set_mtime(bad_hex, 6000);
  profile(rootB_, "NotJson", "{session", 7000);
  profile(rootB_, "NotUtf8", "\"\xff\"", 7000);
  const auto no_block = rootB_ / "NoBlock/Fusion.prefs";
  testing::replace_file(no_block, "{ Global = { Other = { Session = \"7b7d\" } } }");
  testing::set_mtime(no_block, 8000);
  const auto unterminated = rootB_ / "Open/Fusion.prefs";
  testing::replace_file(unterminated, "{ Brimvale = { Session = \"" + hex_of(R"({"session":"x"})") + "\",");
  testing::set_mtime(unterminated, 9000);
  EXPECT_EQ(chosen_session(), "live");
}

TEST_F(FindLiveSession, OnlyRegularFilesOneLevelDownCount) {
  profile(rootA_, "Live", R"({"session":"live"})", 1000);
  scratch.write_file("b/PlainFile", "x");
  std::filesystem::create_directories(rootB_ / "DirInTheWay/Fusion.prefs");
  // Deeper than one level is not a profile.
  profile(rootB_ / "Nested", "Deep", R"({"session":"deep"})", 9000);
  // A link to a profile's file counts (links are followed).
  std::filesystem::create_directories(rootB_ / "Linked");
  const auto target = profile(scratch / "elsewhere", "P", R"({"session":"linked"})", 8000);
  std::filesystem::create_symlink(target, rootB_ / "Linked/Fusion.prefs");
  EXPECT_EQ(chosen_session(), "linked");
}

// A file shaped as Fusion saves it, the script's block nested in Global
// with tabs, beside blocks whose strings hold braces and escaped quotes and
// constructor calls, and the same block again at the top level: the first "Brimvale = {" is read, and with the
// script writing both copies before each save, either one holds the record.
TEST_F(FindLiveSession, ReadsTheBlockNestedInGlobalAsFusionSavesIt) {
  const std::string record = R"({"dir":"/b","heartbeat":1,"session":"brimvale-nested","state":"running"})";
  const std::string block = "\t\tBrimvale = {\n\t\t\tResponse = \"ab:7b7d\",\n\t\t\tSession = \"" +
                            hex_of(record) + "\"\n\t\t},\n";
  const std::string text =
      "{\n"
      "\tLocked = false,\n"
      "\tComp = {\n\t\tAutoSave = { Enabled = false, Delay = 300 },\n\t},\n"
      "\tGlobal = {\n"
      "\t\tControls = {\n\t\t\tAddTool = \"AddTool{ id = 'FastNoise' };\",\n"
      "\t\t\tMacro = \"Text{ \\\"a}\\\" } and {{\",\n\t\t},\n"
      "\t\tPaths = ordered() {\n\t\t\tMap = {\n\t\t\t\t[\"Scripts:\"] = \"UserPaths:Scripts\",\n\t\t\t},\n\t\t},\n" +
      block +
      "\t\tScript = { Lua = { SafeMode = false } },\n"
      "\t},\n"
      "\tVersion = 19.1,\n"
      "\tBrimvale = {\n\t\tSession = \"" + hex_of(record) + "\",\n\t},\n"
      "}";
  testing::replace_file(rootA_ / "Default/Fusion.prefs", text);
  EXPECT_EQ(chosen_session(), "brimvale-nested");
  const auto found = find_prefs_block(text);
  ASSERT_TRUE(found);
  EXPECT_EQ(prefs_string_value(*found, "Response"), std::optional<std::string_view>("ab:7b7d"));
}

TEST_F(FindLiveSession, FindsNothingWithoutUsableRoots) {
  EXPECT_FALSE(find_live_session({}));
  EXPECT_FALSE(find_live_session({""}));
  EXPECT_FALSE(find_live_session({scratch / "missing"}));
  profile(rootA_, "Stopped", R"({"session":"gone","state":"stopped"})", 1000);
  EXPECT_FALSE(find_live_session({rootA_}));
}

}  // namespace
}  // namespace brimvale
