/*
 * Exercises UpdateRecord against a temporary directory: entries holding a size and a digest are
 * stored under a path, looked up by path text, and cleared together with the files they name. The
 * fixture gives each test a fresh directory and a fresh record, so no entry carries over between
 * tests. Lookups answer in two layers, a result that may fail around an optional entry, so the
 * outer value is asserted before the inner one is read.
 */
#include "update/update_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

class UpdateRecordTest : public ::testing::Test {
 protected:
  fs::path touch(const std::string& name) { return dir_.write_file(name, ""); }
  testing::TempDir dir_;
  UpdateRecord record_;
};

TEST_F(UpdateRecordTest, LookupComparesComponents) {
  // No file is created here, so the matches below depend on the path text and not on anything on
  // disk.
  const fs::path p = dir_ / "Brimvale-1.zip";
  ASSERT_TRUE(record_.remember_update(p, 10, std::string(64, 'a')));

  const std::string text = p.string();
  const std::string dir = dir_.path().string();
  // Repeated slashes, "/./" and a trailing slash leave the components equal and match. "x/.." is
  // not folded away, letter case counts, and a bare file name is not resolved against any
  // directory.
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {text, true},
      {dir + "//Brimvale-1.zip", true},
      {dir + "/./Brimvale-1.zip", true},
      {dir + "/Brimvale-1.zip/", true},
      {dir + "/x/../Brimvale-1.zip", false},
      {dir + "/brimvale-1.zip", false},
      {"Brimvale-1.zip", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto found = record_.find(c.path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.found) << c.path;
  }
  auto found = record_.find(text);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (RememberedUpdate{10, std::string(64, 'a')}));
}

TEST_F(UpdateRecordTest, RememberingTheSamePathReplacesTheEntry) {
  const fs::path p = dir_ / "Brimvale-1.zip";
  ASSERT_TRUE(record_.remember_update(p, 10, std::string(64, 'a')));
  // The extra "." spells the same path, so this call must overwrite both size and digest instead
  // of adding a second entry.
  ASSERT_TRUE(record_.remember_update(dir_ / "." / "Brimvale-1.zip", 20, std::string(64, 'b')));
  auto found = record_.find(p.string());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (RememberedUpdate{20, std::string(64, 'b')}));
}

TEST_F(UpdateRecordTest, ForgetAllRemovesListedFilesOnly) {
  const fs::path listed = touch("Brimvale-1.zip");
  const fs::path other = touch("Brimvale-2.zip");
  fs::create_directory(dir_ / "Brimvale-3.zip");
  ASSERT_TRUE(record_.remember_update(listed, 0, std::string(64, 'a')));
  ASSERT_TRUE(record_.remember_update(dir_ / "Brimvale-3.zip", 0, std::string(64, 'a')));
  // Nothing exists at this path: a listed file that is already gone must not make the clearing
  // fail.
  ASSERT_TRUE(record_.remember_update(dir_ / "gone.zip", 0, std::string(64, 'a')));

  ASSERT_TRUE(record_.forget_all_updates());
  EXPECT_FALSE(fs::exists(listed));
  EXPECT_TRUE(fs::exists(other));
  // Only files are removed; a directory at a listed path stays.
  EXPECT_TRUE(fs::is_directory(dir_ / "Brimvale-3.zip"));
  auto found = record_.find(listed.string());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

}  // namespace
}  // namespace brimvale
