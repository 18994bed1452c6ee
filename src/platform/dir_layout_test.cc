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
    EXPECT_EQ(d.workDir, c.work) << c.name;
    EXPECT_EQ(d.exportsDir, c.exports) << c.name;
    EXPECT_EQ(d.bridgeDir, c.bridge) << c.name;
  }
}

TEST(DirLayoutTest, MembersUnderTheWorkDirectory) {
  DirLayout d = dir_layout_from_env(fixed_env({{"HOME", "/home/u"}, {"BRIMVALE_RESOLVE_HOME", "/tmp/w"}}));
  EXPECT_EQ(d.homeDir, "/home/u");
  EXPECT_EQ(d.renderDir, "/tmp/w/render");
  EXPECT_EQ(d.tmpDir, "/tmp/w/tmp");
  EXPECT_EQ(d.captionsDir, "/tmp/w/captions");
  EXPECT_EQ(d.secureDir, "/tmp/w/secure");
  EXPECT_EQ(d.updatesDir, "/tmp/w/updates");
  EXPECT_EQ(d.settingsFile, "/tmp/w/config.json");
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

TEST(EnsureDirTest, CreatesParentsAndIgnoresErrors) {
  testing::TempDir tmp;
  EXPECT_EQ(ensure_dir(tmp / "a/b//c/"), tmp / "a/b//c/");
  EXPECT_TRUE(is_dir(tmp / "a/b/c"));
  ensure_dir(tmp / "a/b/c");  // existing is fine
  EXPECT_TRUE(make_dirs(tmp / "a/b/c"));

  tmp.write_file("file", "x");
  EXPECT_EQ(ensure_dir(tmp / "file/sub"), tmp / "file/sub");  // fails silently
  EXPECT_FALSE(make_dirs(tmp / "file/sub"));
  EXPECT_FALSE(make_dirs(tmp / "file"));
}

TEST(EnsureDirTest, AppliesTheUmask) {
  testing::TempDir tmp;
  mode_t old = ::umask(027);
  ensure_dir(tmp / "m/n");
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "m/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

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
    ensure_dir(tmp / "locked");
    ::chmod((tmp / "locked").c_str(), 0555);
    EXPECT_FALSE(probe_writable(tmp / "locked"));
    EXPECT_EQ(entries(tmp / "locked"), 0u);
  }
}

TEST(ProbeWritableTest, AnswersNoOnAReadOnlyFileSystem) {
  // /proc is mounted on every Linux system and refuses new files.
  EXPECT_FALSE(probe_writable("/proc/self"));
}

}  // namespace
}  // namespace brimvale
