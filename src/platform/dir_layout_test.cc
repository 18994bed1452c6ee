/*
 * Checks how the directory layout is derived from a given set of variables, and how directories
 * are created, tightened and probed on a real file system. The layout tests only compare paths,
 * built from a fixed_env map, and create nothing. The others work in their own TempDir, apart from
 * the /proc probe, and look at the disk afterwards as well as at the return value, because several
 * of the functions under test ignore their errors. Two tests change the umask, which belongs to
 * the whole process, and restore it before their mode checks.
 */
#include "platform/dir_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// The row with an empty XDG_DATA_HOME yields a relative path: an empty path joined with
// "Brimvale/Resolve" gains no leading separator. With nothing set the home is ".", so there the
// result starts with "./" instead.
TEST(DirLayoutTest, EnvironmentChain) {
  struct Case {
    const char* name;
    Vars vars;
    const char* work;
    const char* exports;
    const char* bridge;
  } cases[] = {
      {"home only", {{"HOME", "/home/u"}}, "/home/u/.local/share/Brimvale/Resolve",
       "/home/u/Documents/Brimvale", "/home/u/.local/share/Brimvale/Resolve/bridge"},
      {"nothing set", {}, "./.local/share/Brimvale/Resolve", "./Documents/Brimvale",
       "./.local/share/Brimvale/Resolve/bridge"},
      {"trailing separator in HOME", {{"HOME", "/home/u/"}}, "/home/u/.local/share/Brimvale/Resolve",
       "/home/u/Documents/Brimvale", "/home/u/.local/share/Brimvale/Resolve/bridge"},
      {"work home wins over XDG", {{"HOME", "/h"}, {"BRIMVALE_RESOLVE_HOME", "/tmp/w"}, {"XDG_DATA_HOME", "/x"}},
       "/tmp/w", "/h/Documents/Brimvale", "/tmp/w/bridge"},
      {"XDG data home", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/Brimvale/Resolve",
       "/h/Documents/Brimvale", "/x/Brimvale/Resolve/bridge"},
      {"empty XDG counts as set", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "Brimvale/Resolve",
       "/h/Documents/Brimvale", "Brimvale/Resolve/bridge"},
      {"bridge moved alone", {{"HOME", "/h"}, {"BRIMVALE_BRIDGE_DIR", "/b"}},
       "/h/.local/share/Brimvale/Resolve", "/h/Documents/Brimvale", "/b"},
      {"values are raw bytes", {{"HOME", " ~/h "}, {"BRIMVALE_RESOLVE_HOME", "/w/../v/."}}, "/w/../v/.",
       " ~/h /Documents/Brimvale", "/w/../v/./bridge"},
  };
  for (const Case& c : cases) {
    DirLayout d = dir_layout_from_env(fixed_env(c.vars));
    // Paths compare element by element without resolving anything, so "/w/../v/." is not equal to
    // "/v" and the raw-bytes row would catch a normalised value.
    EXPECT_EQ(d.workDir, c.work) << c.name;
    EXPECT_EQ(d.exportsDir, c.exports) << c.name;
    EXPECT_EQ(d.bridgeDir, c.bridge) << c.name;
  }
}

TEST(DirLayoutTest, MembersUnderTheWorkDirectory) {
  // HOME and the work directory lie in different trees, so a member hung under the wrong one
  // cannot match.
  DirLayout d = dir_layout_from_env(fixed_env({{"HOME", "/home/u"}, {"BRIMVALE_RESOLVE_HOME", "/tmp/w"}}));
  EXPECT_EQ(d.homeDir, "/home/u");
  EXPECT_EQ(d.renderDir, "/tmp/w/render");
  EXPECT_EQ(d.tmpDir, "/tmp/w/tmp");
  EXPECT_EQ(d.captionsDir, "/tmp/w/captions");
  EXPECT_EQ(d.secureDir, "/tmp/w/secure");
  EXPECT_EQ(d.updatesDir, "/tmp/w/updates");
  EXPECT_EQ(d.settingsFile, "/tmp/w/config.json");
}

// With the error_code overload a missing path, or one that runs through a regular file, answers
// false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

TEST(EnsureDirTest, CreatesParentsAndIgnoresErrors) {
  testing::TempDir tmp;
  // A trailing separator counts in path equality, so this also shows that the argument comes back
  // with its final "/" kept.
  EXPECT_EQ(ensure_dir(tmp / "a/b//c/"), tmp / "a/b//c/");
  EXPECT_TRUE(is_dir(tmp / "a/b/c"));
  ensure_dir(tmp / "a/b/c");  // existing is fine
  EXPECT_TRUE(make_dirs(tmp / "a/b/c"));

  tmp.write_file("file", "x");
  EXPECT_EQ(ensure_dir(tmp / "file/sub"), tmp / "file/sub");  // fails silently
  EXPECT_FALSE(make_dirs(tmp / "file/sub"));
  // The path exists here but is a regular file: existing is not enough, it must be a directory.
  EXPECT_FALSE(make_dirs(tmp / "file"));
}

TEST(EnsureDirTest, AppliesTheUmask) {
  testing::TempDir tmp;
  // 0777 with the bits of 027 removed is 0750, the mode expected below. The old mask goes back
  // before the ASSERT, which would leave the test early on failure.
  mode_t old = ::umask(027);
  ensure_dir(tmp / "m/n");
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "m/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Uses lstat, so a link reports its own bits and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits visible, and a path that cannot be examined gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(EnsurePrivateDirTest, CreatesOnlyTheDirectoryItselfPrivate) {
  testing::TempDir tmp;
  // Under 022 a parent made with 0777 ends as 0755, while 0700 loses nothing. The two modes
  // therefore tell the private directory from its parents.
  const mode_t old = ::umask(022);
  EXPECT_EQ(ensure_private_dir(tmp / "share/Brimvale/Resolve"), tmp / "share/Brimvale/Resolve");
  ensure_dir(tmp / "open");
  ensure_private_dir(tmp / "open");  // an existing directory keeps its bits
  ::umask(old);
  EXPECT_EQ(mode_of(tmp / "share/Brimvale/Resolve"), 0700u);
  EXPECT_EQ(mode_of(tmp / "share/Brimvale"), 0755u);
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);
}

TEST(TightenPrivateDirTest, TakesGroupAndOtherBitsFromTheDirectoryAlone) {
  testing::TempDir tmp;
  // The rows cover group bits alone (0750), other bits alone (0703) and both (0755). The 0500 row
  // has neither, so it must stay as it is and not gain the owner's write bit.
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  } cases[] = {{"open", 0755, 0700}, {"group", 0750, 0700}, {"other write", 0703, 0700},
               {"private", 0700, 0700}, {"owner read only", 0500, 0500}};
  for (const Case& c : cases) {
    ASSERT_TRUE(make_dirs(tmp / c.name));
    // chmod sets the exact bits, whereas a mode given at creation would pass through the umask.
    ASSERT_EQ(::chmod((tmp / c.name).c_str(), c.before), 0);
    tighten_private_dir(tmp / c.name);
    EXPECT_EQ(mode_of(tmp / c.name), c.after) << c.name;
  }
  // The files inside keep their names, contents and bits.
  tmp.write_file("secure/token.json", "abc", 0600);
  ASSERT_EQ(::chmod((tmp / "secure").c_str(), 0755), 0);
  tighten_private_dir(tmp / "secure");
  EXPECT_EQ(mode_of(tmp / "secure"), 0700u);
  EXPECT_EQ(mode_of(tmp / "secure/token.json"), 0600u);
  EXPECT_EQ(tmp.read_file("secure/token.json"), "abc");

  // A link in the directory's place is not followed; nothing there is fine.
  ASSERT_TRUE(make_dirs(tmp / "elsewhere"));
  ASSERT_EQ(::chmod((tmp / "elsewhere").c_str(), 0755), 0);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
  tighten_private_dir(tmp / "linked");
  // The check is on the link's target: a chmod that followed the link would have turned this 0755
  // into 0700.
  EXPECT_EQ(mode_of(tmp / "elsewhere"), 0755u);
  tighten_private_dir(tmp / "missing");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// Counts what the directory holds, without "." and "..", which the iterator skips. A directory
// that cannot be opened also gives 0, so a caller needs to know that it is there and readable.
std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

TEST(ProbeWritableTest, CreatesTheDirectoryAndLeavesNothing) {
  testing::TempDir tmp;
  auto dir = tmp / "new/render";
  auto answer = probe_writable(dir);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, dir);
  EXPECT_TRUE(is_dir(dir));
  // probe_writable ignores a failure to remove its file, so its answer alone would not show a
  // leftover; the count does.
  EXPECT_EQ(entries(dir), 0u);
}

TEST(ProbeWritableTest, AnswersNoWhereNothingCanBeCreated) {
  testing::TempDir tmp;
  tmp.write_file("in-the-way", "x");
  EXPECT_FALSE(probe_writable(tmp / "in-the-way"));
  EXPECT_FALSE(probe_writable(tmp / "in-the-way/below"));

  // A directory the process may not write into (root may write anywhere,
  // so that case only shows for other users).
  if (::geteuid() != 0) {
    // Mode 0555 takes away writing but keeps reading and searching, so entries can still list the
    // directory afterwards.
    ensure_dir(tmp / "locked");
    ::chmod((tmp / "locked").c_str(), 0555);
    EXPECT_FALSE(probe_writable(tmp / "locked"));
    EXPECT_EQ(entries(tmp / "locked"), 0u);
  }
}

// The directory already exists, so the refusal comes from creating the probe file. It holds for
// root too, unlike the locked directory above.
TEST(ProbeWritableTest, AnswersNoOnAReadOnlyFileSystem) {
  // /proc is mounted on every Linux system and refuses new files.
  EXPECT_FALSE(probe_writable("/proc/self"));
}

}  // namespace
}  // namespace brimvale
