/*
 * Runs the host methods in a temporary directory layout and compares their results, rendered as
 * text or read member by member, with expected values. The fixture puts its own directory first on
 * PATH, so a method that starts xdg-open reaches a small script there instead of a real desktop
 * tool. A test may first choose the script's exit status, then calls a method, and last reads back
 * which arguments the script received. The locale table needs no fixture and calls its function
 * directly.
 */
#include "rpc/host_methods.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "json/json_text.h"
#include "platform/build_config.h"
#include "support/files_test_env.h"

namespace brimvale {
namespace {

using testing::read_whole_file;
using testing::text_of;
using testing::FilesTestEnv;
using testing::write_file;
namespace fs = std::filesystem;

// Only the first "." ends the locale: "a_b_c.x.y" is cut to "a_b_c" and becomes "a-b-c", while
// "@latin" stays. One invalid byte empties the whole result, even with a valid part before it.
TEST(LocaleTest, TakesLangBeforeTheDotWithHyphens) {
  struct Case {
    std::optional<std::string> lang;
    std::string locale;
  };
  const Case cases[] = {
      {std::nullopt, ""},      {"", ""},           {"en_US.UTF-8", "en-US"}, {"C.UTF-8", "C"},
      {"pt_BR.utf8", "pt-BR"}, {"de_DE", "de-DE"}, {"C", "C"},               {".UTF-8", ""},
      {"sr_RS@latin", "sr-RS@latin"}, {"a_b_c.x.y", "a-b-c"}, {"en_US\xff", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(locale_from_lang(c.lang), c.locale) << c.lang.value_or("<unset>");
}

// The shell methods run xdg-open from PATH: a stand-in records its argument
// and exits with the status the test chose.
class HostMethodsTest : public ::testing::Test {
 protected:
  // The script finds "calls" and "status" beside itself through $0, so it needs no path written
  // into it. It appends one line per run and exits with 0 while no status file exists. /usr/bin
  // and /bin stay on PATH because the script itself needs cat and dirname.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    const fs::path bin = env.base() / "bin";
    write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/calls\"\n"
             "exit \"$(cat \"$(dirname \"$0\")/status\" 2>/dev/null || echo 0)\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.native() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // The status stays in force for every later run of the script within the same test.
  void opener_exits_with(int status) { write_file(env.base() / "bin" / "status", std::to_string(status)); }
  std::string calls() { return read_whole_file(env.base() / "bin" / "calls", "<missing>"); }

  FilesTestEnv env;
  // Refers into env, so env must stay declared above it: members are initialized in declaration
  // order.
  const DirLayout& dirs = env.dirs();
  std::string savedPath_;
};

TEST_F(HostMethodsTest, HostInfoDescribesTheHelper) {
  auto info = host_info(env.ctx(), JsonValue::object());
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->as_object());
  EXPECT_EQ(info->as_object()->size(), 9u);
  EXPECT_EQ(info->get("kind"), JsonValue("helper"));
  EXPECT_EQ(info->get("os"), JsonValue("linux"));
  EXPECT_EQ(info->get("appVersion"), JsonValue(version_text()));
  EXPECT_EQ(info->get("workDir"), JsonValue(dirs.workDir.native()));
  EXPECT_EQ(info->get("exportsDir"), JsonValue(dirs.exportsDir.native()));
  EXPECT_EQ(info->get("port"), JsonValue(47999));
  EXPECT_TRUE(info->get("ffmpeg").is_bool());
  // The fixture's directory holds no curl, so the answer depends on the two system directories
  // left on PATH.
  EXPECT_EQ(info->get("curl"), JsonValue(fs::exists("/usr/bin/curl") || fs::exists("/bin/curl")));
  EXPECT_TRUE(info->get("locale").is_string());
  // Asking for the information creates workDir but leaves exportsDir absent.
  EXPECT_TRUE(fs::is_directory(dirs.workDir));
  EXPECT_FALSE(fs::exists(dirs.exportsDir));
}

TEST_F(HostMethodsTest, HostInfoFindsTheToolsOnThePath) {
  write_file(env.base() / "bin" / "ffmpeg", "");
  auto info = host_info(env.ctx(), JsonValue::object());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get("ffmpeg"), JsonValue(true));
}

TEST_F(HostMethodsTest, RevealShowsTheFolderOfAPathInsideItsRoots) {
  write_file(dirs.exportsDir / "Captions" / "a.srt", "x");
  write_file(dirs.workDir / "tmp" / "b.wav", "x");
  opener_exits_with(4);  // ignored: only starting the opener counts
  struct Case {
    std::string path;
    std::string outcome;
  };
  // Where the parent is not an existing folder, the nearest one above it is shown: "missing/c.srt"
  // opens exportsDir, and "a.srt/x" opens Captions because a.srt is a file. The ".." case starts
  // with exportsDir as text but leads out of it, so it is refused.
  const Case cases[] = {
      {(dirs.exportsDir / "Captions" / "a.srt").native(), R"({"ok":true})"},
      {dirs.exportsDir.native(), R"({"ok":true})"},
      {(dirs.workDir / "tmp" / "b.wav").native(), R"({"ok":true})"},
      {(dirs.exportsDir / "missing" / "c.srt").native(), R"({"ok":true})"},
      {(dirs.exportsDir / "Captions" / "a.srt" / "x").native(), R"({"ok":true})"},
      {(dirs.homeDir / "Documents").native(), "error path_not_allowed"},
      {(dirs.exportsDir / ".." / "x").native(), "error path_not_allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(shell_reveal(env.ctx(), object_from_pairs({{"path", c.path}}))), c.outcome) << c.path;
  }
  // Five accepted paths give five lines in table order; the refused ones add none.
  EXPECT_EQ(calls(), (dirs.exportsDir / "Captions").native() + "\n" + dirs.exportsDir.native() + "\n" +
                         (dirs.workDir / "tmp").native() + "\n" + dirs.exportsDir.native() + "\n" +
                         (dirs.exportsDir / "Captions").native() + "\n");
  EXPECT_EQ(text_of(shell_reveal(env.ctx(), JsonValue::object())), "error missing_path");
}

TEST_F(HostMethodsTest, OpenExternalOpensOnlyTheProductsOwnPages) {
  const std::string d(product_domain());
  struct Case {
    std::string url;
    std::string outcome;
  };
  // The explicit length 22 keeps the NUL and the "." after it (8 + 12 + 2 characters); without it
  // the text would end at the NUL.
  const Case cases[] = {
      {"https://" + d + "/help", R"({"ok":true})"},
      {"https://docs." + d + "/a/b?q=1#top", R"({"ok":true})"},
      {"http://" + d + "/", "error url_not_allowed"},
      {"https://" + d + ":443/", "error url_not_allowed"},
      {"https://user@" + d + "/", "error url_not_allowed"},
      {"https://evil" + d + "/", "error url_not_allowed"},
      {"https://" + d + ".evil.example/", "error url_not_allowed"},
      {"HTTPS://" + d + "/", "error url_not_allowed"},
      {std::string("https://evil.example\0.", 22) + d + "/", "error url_not_allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(shell_open_external(env.ctx(), object_from_pairs({{"url", c.url}}))), c.outcome) << c.url;
  }
  EXPECT_EQ(calls(), "https://" + d + "/help\nhttps://docs." + d + "/a/b?q=1#top\n");

  // Unlike for a reveal, a non-zero exit status here turns "ok" to false.
  opener_exits_with(3);
  EXPECT_EQ(text_of(shell_open_external(env.ctx(), object_from_pairs({{"url", "https://" + d}}))), R"({"ok":false})");
  EXPECT_EQ(text_of(shell_open_external(env.ctx(), JsonValue::object())), "error missing_url");
}

TEST_F(HostMethodsTest, WindowFocusDoesNothing) {
  EXPECT_EQ(text_of(window_focus(env.ctx(), object_from_pairs({{"anything", 1}}))), R"({"ok":true})");
  EXPECT_EQ(calls(), "<missing>");
}

}  // namespace
}  // namespace brimvale
