#include "platform/desktop.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// A recording xdg-open on PATH: it writes its arguments, one per line, and
// where its stdin, stdout and stderr lead, then exits as told.
class DesktopTest : public ::testing::Test {
 protected:
  void install_opener(const std::string& exit_line) {
    tmp_.write_file("bin/xdg-open",
                    "#!/bin/sh\n"
                    "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                    "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done;\n"
                    "  echo \"$i\"; echo \"$o\"; echo \"$e\"; } > '" +
                        (tmp_ / "record").native() + "'\n" + exit_line + "\n",
                    0755);
  }
  EnvLookup env() const { return fixed_env({{"PATH", (tmp_ / "bin").native()}}); }
  // The recorded argument and the targets of fds 0, 1 and 2.
  std::vector<std::string> record() const {
    auto text = read_file_bytes(tmp_ / "record");
    std::vector<std::string> lines;
    if (!text) return lines;
    std::size_t pos = 0;
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      lines.push_back(text->substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  static std::string own_fd(int n) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(n), ec).native();
  }

  testing::TempDir tmp_;
};

TEST_F(DesktopTest, OpenPassesOneArgumentAndDiscardsOutput) {
  install_opener("exit 0");
  EXPECT_TRUE(open_with_desktop("http://127.0.0.1:47821/open?x=a b", env()));
  EXPECT_EQ(record(), (std::vector<std::string>{"1", "http://127.0.0.1:47821/open?x=a b", own_fd(0),
                                                 "/dev/null", "/dev/null"}));
}

TEST_F(DesktopTest, OpenResultFollowsTheExitStatusRevealOnlyTheStart) {
  struct Case {
    const char* exitLine;
    bool opened;
  } cases[] = {{"exit 0", true}, {"exit 4", false}, {"kill -KILL $$", false}};
  for (const Case& c : cases) {
    install_opener(c.exitLine);
    EXPECT_EQ(open_with_desktop("/x", env()), c.opened) << c.exitLine;
    EXPECT_TRUE(reveal_in_file_manager("/x", env())) << c.exitLine;
  }
}

TEST_F(DesktopTest, MissingOpenerGivesFalse) {
  EXPECT_FALSE(open_with_desktop("http://127.0.0.1/", env()));
  EXPECT_FALSE(reveal_in_file_manager("/", env()));
  // Present but not executable: cannot be started.
  tmp_.write_file("bin/xdg-open", "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_FALSE(open_with_desktop("http://127.0.0.1/", env()));
  EXPECT_FALSE(reveal_in_file_manager("/", env()));
}

TEST_F(DesktopTest, RevealOpensTheFolderWithStreamsInherited) {
  install_opener("exit 3");
  tmp_.write_file("Docs/a.srt", "x");
  fs::create_directory_symlink(tmp_ / "Docs", tmp_ / "link");
  struct Case {
    fs::path path;
    fs::path folder;
  } cases[] = {
      {tmp_ / "Docs/a.srt", tmp_ / "Docs"},         // a file: its folder
      {tmp_ / "Docs", tmp_ / "Docs"},               // a directory: itself
      {tmp_ / "link", tmp_ / "link"},               // a link to a directory
      {tmp_ / "Docs/missing/b.srt", tmp_ / "Docs"},  // the nearest existing folder
      {tmp_ / "Docs/a.srt/x", tmp_ / "Docs"},        // through a file: never the file itself
      {tmp_ / "Docs/a.srt/x/y/..", tmp_ / "Docs"},
      {tmp_ / "Docs/./sub/../a.srt", tmp_ / "Docs"},  // folded as the fence folds it
      {tmp_ / "link/a.srt/", tmp_ / "link"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reveal_in_file_manager(c.path.native(), env())) << c.path;
    auto lines = record();
    ASSERT_EQ(lines.size(), 5u) << c.path;
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], c.folder.native());
    EXPECT_EQ(lines[2], own_fd(0));
    EXPECT_EQ(lines[3], own_fd(1));
    EXPECT_EQ(lines[4], own_fd(2));
  }
}

TEST_F(DesktopTest, TargetIsNeverReadAsAnOption) {
  install_opener("exit 0");
  ASSERT_TRUE(open_with_desktop("--version", env()));
  EXPECT_EQ(record().at(1), "./--version");
  EXPECT_EQ(opener_argument("-x"), "./-x");
  EXPECT_EQ(opener_argument("/-x"), "/-x");
  EXPECT_EQ(opener_argument(""), "");
  // A target with a NUL byte would be cut short: it is not opened at all.
  EXPECT_FALSE(open_with_desktop(std::string("/a\0b", 4), env()));
}

}  // namespace
}  // namespace brimvale
