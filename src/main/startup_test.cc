#include "main/startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// Sets the own modification time of `path` (a link itself, not its target).
void set_mtime(const fs::path& path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(RemoveStaleFiles, RemovesOlderFilesAndLinksOnlyAndKeepsDirectories) {
  testing::TempDir scratch;
  const fs::path dir = scratch / "tmp";
  const timespec cutoff{1'000'000, 500};
  struct Entry {
    const char* name;
    timespec mtime;
    bool removed;
  } entries[] = {
      {"older", {1'000'000, 499}, true},
      {"at-cutoff", cutoff, false},
      {"newer", {1'000'001, 0}, false},
  };
  for (const Entry& e : entries) {
    scratch.write_file(std::string("tmp/") + e.name, "x");
    set_mtime(dir / e.name, e.mtime);
  }
  fs::create_directories(dir / "old-dir");
  scratch.write_file("tmp/old-dir/inside", "x");
  set_mtime(dir / "old-dir/inside", {1, 0});
  set_mtime(dir / "old-dir", {1, 0});
  // An old link to a new file outside: the link goes, its target stays.
  const fs::path target = scratch.write_file("target", "t");
  fs::create_symlink(target, dir / "old-link");
  set_mtime(dir / "old-link", {1, 0});

  remove_stale_files(dir, cutoff);

  for (const Entry& e : entries) EXPECT_EQ(!fs::exists(fs::symlink_status(dir / e.name)), e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / "old-dir"));
  EXPECT_TRUE(fs::exists(dir / "old-dir/inside")) << "subdirectories are not entered";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old-link")));
  EXPECT_TRUE(fs::exists(target));

  remove_stale_files(scratch / "no-such-dir", cutoff);  // nothing to do, no failure
}

}  // namespace
}  // namespace brimvale
