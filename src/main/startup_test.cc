#include "main/startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The size of this process's descriptor table, as the kernel reports it.
long descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Each case in a child of its own, since a descriptor table never shrinks:
// the table holds the descriptors asked for, or as many as the open-file
// limit allows, and no descriptor is left open.
TEST(ReserveDescriptorTable, GrowsTheTableUpToTheLimitAndLeavesNothingOpen) {
  struct Case {
    rlim_t limit;
    long atLeast;
    long atMost;
  } cases[] = {{20000, kReservedDescriptors, 1L << 20}, {300, 300, 1024}};
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit limit{c.limit, c.limit};
      rlimit hard{};
      (void)::getrlimit(RLIMIT_NOFILE, &hard);
      if (hard.rlim_max < c.limit) limit = {hard.rlim_max, hard.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      const long before = open_descriptors();
      reserve_descriptor_table(kReservedDescriptors);
      const long size = descriptor_table_size();
      const long at_least = std::min<long>(c.atLeast, static_cast<long>(limit.rlim_cur));
      ::_exit(size >= at_least && size <= c.atMost && open_descriptors() == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "limit " << c.limit << ", status " << status;
  }
}

}  // namespace
}  // namespace brimvale
