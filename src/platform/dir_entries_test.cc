/*
 * Checks directory listing on a scratch folder with a file, a subfolder and a dangling link, then
 * on descriptors that cannot be listed.
 */
#include "platform/dir_entries.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

TEST(DirEntryNames, ListsEveryEntryButTheDotsAndLeavesTheDescriptorToTheCaller) {
  testing::TempDir scratch;
  scratch.write_file("a.txt", "a");
  scratch.write_file("sub/inner.txt", "i");
  std::filesystem::create_symlink("missing-target", scratch / "link");
  auto dir = open_fd(scratch.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // The second pass would find nothing if listing resumed at the shared offset, which the first
  // pass left at the end.
  for (int pass = 0; pass < 2; ++pass) {
    auto names = dir_entry_names(dir->get());
    ASSERT_TRUE(names) << pass;
    std::ranges::sort(*names);
    EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "link", "sub"})) << "pass " << pass;
  }
  EXPECT_EQ(::fcntl(dir->get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";

  auto file = open_fd(scratch / "a.txt", O_RDONLY);
  ASSERT_TRUE(file);
  // A regular file's descriptor duplicates but fails in fdopendir; -1 already fails at the
  // duplication.
  EXPECT_EQ(dir_entry_names(file->get()).error(), Error{"dir_list_failed"});
  EXPECT_EQ(dir_entry_names(-1).error(), Error{"dir_list_failed"});
}

}  // namespace
}  // namespace brimvale
