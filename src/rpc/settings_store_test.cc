// ctest-private-namespace
#include "rpc/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "support/files_test_env.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::read_whole_file;
using testing::FilesTestEnv;
using testing::write_file;
namespace fs = std::filesystem;
using testing::json_of;

// Parses the patch text and wraps it as call params: {"a":1} becomes {"patch":{"a":1}}.
JsonValue patch_params(std::string_view patch) {
  return object_from_pairs({{"patch", json_of(patch)}});
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  FilesTestEnv env;
  const DirLayout& dirs = env.dirs();
};

TEST_F(SettingsStoreTest, ReadsWhateverTheFileHolds) {
  struct Case {
    const char* stored;  // nullptr: no file
    std::string expected;
  };
  // A cut-off object, an empty file and a lone 0xff byte, which valid UTF-8 cannot contain, must
  // read as {}. An array or a string is valid JSON and comes back as it is.
  const Case cases[] = {
      {nullptr, "{}"},
      {R"({"b":2,"a":[1,{"x":null}]})", R"({"a":[1,{"x":null}],"b":2})"},
      {"[1, 2]", "[1,2]"},
      {"\"text\"", "\"text\""},
      {"{\"a\":", "{}"},
      {"", "{}"},
      {"{\"a\":\"\xff\"}", "{}"},
  };
  for (const Case& c : cases) {
    // Nothing removes the file between rows, so the row without a file has to come first; later it
    // would read the text of the row before it.
    if (c.stored != nullptr) write_file(dirs.settingsFile, c.stored);
    auto got = config_get(env.ctx(), JsonValue::object());
    ASSERT_TRUE(got);
    EXPECT_EQ(to_json_text(*got), c.expected) << (c.stored ? c.stored : "<no file>");
  }
}

TEST_F(SettingsStoreTest, MergesThePatchShallowlyAndStoresTheResult) {
  struct Case {
    const char* stored;  // nullptr: no file
    JsonValue params;
    std::string expected;
  };
  // In the second row "a" loses its "x", because the patch's {"y":2} replaces the whole member,
  // and the null is stored as a value. A patch that is text or absent adds nothing, but the result
  // is still written, which turns a stored [1,2] into {}.
  const Case cases[] = {
      {nullptr, patch_params(R"({"a":1})"), R"({"a":1})"},
      {R"({"a":{"x":1},"b":2})", patch_params(R"({"a":{"y":2},"c":null})"), R"({"a":{"y":2},"b":2,"c":null})"},
      {"[1,2]", patch_params(R"({"k":true})"), R"({"k":true})"},
      {"not json", patch_params(R"({"k":1})"), R"({"k":1})"},
      {R"({"a":1})", object_from_pairs({{"patch", "text"}}), R"({"a":1})"},
      {R"({"a":1})", JsonValue::object(), R"({"a":1})"},
      {"[1,2]", JsonValue::object(), "{}"},
      {R"({"a":1,"b":2})", patch_params(R"({"b":[3],"a":"one"})"), R"({"a":"one","b":[3]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "<no file>");
    std::error_code ec;
    // Clears what the row before stored, so that a row without a file starts without one.
    fs::remove_all(dirs.workDir, ec);
    if (c.stored != nullptr) write_file(dirs.settingsFile, c.stored);
    auto merged = config_set(env.ctx(), c.params);
    ASSERT_TRUE(merged);
    EXPECT_EQ(to_json_text(*merged), c.expected);
    EXPECT_EQ(read_whole_file(dirs.settingsFile, "<missing>"), c.expected);
    EXPECT_FALSE(fs::exists(dirs.workDir / "config.json.tmp"));
  }
}

TEST_F(SettingsStoreTest, StartUpRemovesALeftoverTemporaryFile) {
  write_file(dirs.settingsFile, R"({"a":1})");
  fs::path temporary = dirs.settingsFile;
  temporary += ".tmp";
  write_file(temporary, R"({"a":1,"b":)");
  remove_settings_temporary(dirs);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read_whole_file(dirs.settingsFile), R"({"a":1})");
}

// If two sets started from the same old object, the later rename would drop the other's key. With
// 4 threads and 10 distinct keys each, exactly 40 members must remain.
TEST_F(SettingsStoreTest, ConcurrentSetsLoseNoMember) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(config_set(env.ctx(), object_from_pairs({{"patch", object_from_pairs({{key, i}})}})));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto stored = config_get(env.ctx(), JsonValue::object());
  ASSERT_TRUE(stored && stored->as_object());
  EXPECT_EQ(stored->as_object()->size(), 40u);
}

// Reads and merges with the settings file made unreadable for the caller
// (write-only bits; a root caller gives up its rights first, in a child).
TEST_F(SettingsStoreTest, AnUnreadableFileIsNeverOverwritten) {
  write_file(dirs.settingsFile, R"({"keep":"me"})");
  // Mode 0222 takes away reading but leaves writing, and the directory is opened to everyone
  // below. So the permissions do not protect the old content; it survives only if the store
  // declines to replace it.
  ASSERT_EQ(::chmod(dirs.settingsFile.c_str(), 0222), 0);
  ASSERT_EQ(::chmod(dirs.workDir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(env.base().c_str(), 0755), 0);
  auto attempt = [&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    const JsonValue merged = env.ctx().settings.merge_and_store(dirs, json_of(R"({"k":1})"));
    if (to_json_text(merged) != R"({"k":1})") _exit(4);
    if (read_settings_file(dirs.settingsFile).known) _exit(5);
    _exit(0);
  };
  if (::geteuid() == 0) {
    // Dropped rights cannot be regained, so this runs in the child of EXPECT_EXIT; the test
    // process stays root and can restore the mode below.
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
  } else {
    const JsonValue merged = env.ctx().settings.merge_and_store(dirs, json_of(R"({"k":1})"));
    EXPECT_EQ(to_json_text(merged), R"({"k":1})");
  }
  ASSERT_EQ(::chmod(dirs.settingsFile.c_str(), 0644), 0);
  EXPECT_EQ(read_whole_file(dirs.settingsFile, "<missing>"), R"({"keep":"me"})");
  EXPECT_FALSE(fs::exists(dirs.workDir / "config.json.tmp"));
}

TEST_F(SettingsStoreTest, AFullDiskLeavesTheOldSettings) {
  testing::SmallTmpfs disk(dirs.workDir, 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Written after the mount, which would hide an earlier file, and before the fill, which leaves
  // no room for a later one.
  write_file(dirs.settingsFile, R"({"keep":"me"})");
  disk.fill(dirs.workDir / "filler");

  // 200 KiB cannot fit on a 64 KiB disk, so storing must fail while the caller still gets both
  // members.
  const std::string big(200 * 1024, 'x');
  auto merged = config_set(env.ctx(), object_from_pairs({{"patch", object_from_pairs({{"big", big}})}}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->get("big"), JsonValue(big));
  EXPECT_EQ(merged->get("keep"), JsonValue("me"));
  EXPECT_EQ(read_whole_file(dirs.settingsFile, "<missing>"), R"({"keep":"me"})");
  EXPECT_FALSE(fs::exists(dirs.workDir / "config.json.tmp"));
}

}  // namespace
}  // namespace brimvale
