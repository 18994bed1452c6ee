// host.info, the shell methods and window.focus through the real binary,
// with a recording xdg-open stand-in whose exit status the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "json/json_value.h"
#include "support/helper_process.h"
#include "support/json_of.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;


// Strips the RPC envelope, so {"ok":true,"result":{...}} yields the inner object. It does not look
// at "ok", so the caller has to check the shape of what it gets.
JsonValue result_of(const std::string& body) { return testing::json_of(body).get("result"); }

TEST(HostInfo, DescribesTheHelperWithTheLocaleFromLang) {
  struct Case {
    std::optional<std::string> lang;
    std::string locale;
  };
  // The encoding after the dot is dropped and the underscore becomes a hyphen: en_US.UTF-8 gives
  // en-US. With LANG unset the field is still there, as an empty string.
  const Case cases[] = {{"en_US.UTF-8", "en-US"}, {"pt_BR.utf8", "pt-BR"}, {"C.UTF-8", "C"}, {std::nullopt, ""}};
  for (const Case& c : cases) {
    HelperOptions options;
    if (c.lang) {
      options.env["LANG"] = *c.lang;
    } else {
      options.unset.push_back("LANG");
    }
    // A helper per case, because a process gets its environment when it starts.
    auto helper = HelperProcess::start(options);
    ASSERT_NE(helper, nullptr);
    const JsonValue info = result_of(helper->rpc("host.info", "{}"));
    // Has to stop the case here, since the next line dereferences the object.
    ASSERT_TRUE(info.as_object());
    // The nine fields are the ones checked below, so adding a field to the reply fails here until
    // this test covers it.
    EXPECT_EQ(info.as_object()->size(), 9u);
    EXPECT_EQ(info.get("locale"), JsonValue(c.locale)) << c.lang.value_or("<unset>");
    EXPECT_EQ(info.get("kind"), JsonValue("helper"));
    EXPECT_EQ(info.get("os"), JsonValue("linux"));
    EXPECT_EQ(info.get("appVersion"), JsonValue("1.0.7"));
    EXPECT_EQ(info.get("port"), JsonValue(helper->port()));
    EXPECT_EQ(info.get("workDir"), JsonValue(helper->work_dir().native()));
    EXPECT_EQ(info.get("exportsDir"), JsonValue((helper->home().path() / "Documents" / "Brimvale").native()));
    // Only the type is checked for these two, so either answer passes.
    EXPECT_TRUE(info.get("ffmpeg").is_bool());
    EXPECT_TRUE(info.get("curl").is_bool());
    EXPECT_TRUE(fs::is_directory(helper->work_dir()));
  }
}

class ShellMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    HelperOptions options;
    statusFile_ = home_->path() / "opener-status";
    // The script reads the status file on every run, so a test can change the exit status while
    // the helper is running. With no file yet, cat fails and the status is 0.
    options.standIns = {{"xdg-open", "exit $(cat '" + statusFile_.native() + "' 2>/dev/null || echo 0)"},
                         {"pgrep"}};
    // Sharing home_ lets a test write files where the helper will look for them.
    helper_ = HelperProcess::start(options, home_);
    ASSERT_NE(helper_, nullptr);
  }
  void opener_exits_with(int status) { home_->write_file(statusFile_, std::to_string(status)); }
  fs::path exports() const { return home_->path() / "Documents" / "Brimvale"; }

  std::shared_ptr<TempDir> home_ = std::make_shared<TempDir>();
  fs::path statusFile_;
  // Declared last so that it is destroyed first, while the status file's path and this fixture's
  // hold on the home still exist.
  std::unique_ptr<HelperProcess> helper_;
};

TEST_F(ShellMethods, RevealOpensTheFolderWhateverTheOpenerSays) {
  const fs::path srt = home_->write_file(exports() / "Captions" / "a.srt", "1");
  opener_exits_with(5);
  EXPECT_EQ(helper_->rpc("shell.reveal", R"({"path":)" + json_quote(srt.native()) + "}"), rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(helper_->rpc("shell.reveal", R"({"path":)" + json_quote(exports().native()) + "}"), rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(helper_->rpc("shell.reveal", R"({"path":)" + json_quote(helper_->work_dir().native()) + "}"),
            rpc_ok(R"({"ok":true})"));
  // Documents is the parent of the exports folder; containing an allowed folder does not make it
  // allowed.
  EXPECT_EQ(helper_->rpc("shell.reveal", R"({"path":)" + json_quote((home_->path() / "Documents").native()) + "}"),
            rpc_err("path_not_allowed"));
  EXPECT_EQ(helper_->rpc("shell.reveal", "{}"), rpc_err("missing_path"));
  // Three calls in request order: the file was turned into its folder, and the two refused
  // requests never reached the opener.
  EXPECT_EQ(helper_->stand_in_calls("xdg-open"),
            (std::vector<std::string>{(exports() / "Captions").native(), exports().native(),
                                      helper_->work_dir().native()}));
}

// A path through a file, or to something that does not exist, never hands
// a file to the opener (which would run a launcher made by file.create):
// the folder shown is the nearest existing directory above it.
TEST_F(ShellMethods, RevealHandsTheOpenerOnlyFolders) {
  const fs::path tmp = helper_->work_dir() / "tmp";
  const std::string created(json_of(helper_->rpc("file.create", R"({"name":"evil.desktop"})"))
                                .get("result").get("path").as_text().value_or(""));
  // With an empty path the first case below would become "/x" and test something else.
  ASSERT_FALSE(created.empty());
  home_->write_file(exports() / "Captions" / "a.srt", "1");
  struct Case {
    std::string path;
    fs::path folder;
  };
  // The created path is a file, so "/x/y/z" below it has to climb back to tmp. "/x/.." leads back
  // to the file itself, which must also end at tmp.
  const Case cases[] = {
      {created + "/x", tmp},
      {created + "/x/y/z", tmp},
      {created + "/", tmp},
      {created + "/.", tmp},
      {created + "/x/..", tmp},
      {(exports() / "Captions" / "a.srt" / "b").native(), exports() / "Captions"},
      {(exports() / "Captions" / "missing" / "c.srt").native(), exports() / "Captions"},
      {(exports() / "Captions" / "x" / ".." / "a.srt").native(), exports() / "Captions"},
      {created, tmp},
  };
  for (const Case& c : cases) {
    const std::size_t before = helper_->stand_in_calls("xdg-open").size();
    EXPECT_EQ(helper_->rpc("shell.reveal", R"({"path":)" + json_quote(c.path) + "}"), rpc_ok(R"({"ok":true})"))
        << c.path;
    const auto calls = helper_->stand_in_calls("xdg-open");
    // Exactly one new call is required before back() is read. Several cases share a folder, so a
    // leftover entry from the case before could otherwise match.
    ASSERT_EQ(calls.size(), before + 1) << c.path;
    EXPECT_EQ(calls.back(), c.folder.native()) << c.path;
  }
}

TEST_F(ShellMethods, OpenExternalPassesTheOpenersStatusThrough) {
  EXPECT_EQ(helper_->rpc("shell.openExternal", R"({"url":"https://docs.brimvale.app/guide?x=1#top"})"),
            rpc_ok(R"({"ok":true})"));
  // The RPC itself still succeeds; only the inner "ok" turns false.
  opener_exits_with(3);
  EXPECT_EQ(helper_->rpc("shell.openExternal", R"({"url":"https://brimvale.app"})"), rpc_ok(R"({"ok":false})"));
  // Backslashes are doubled for C++, so "\\t" is sent as the JSON escape \t and "\\\\" as one
  // escaped backslash. The evilbrimvale.app entry would pass a bare suffix comparison that ignored
  // the dot.
  const char* refused[] = {
      "http://brimvale.app/",        "https://brimvale.app:443/", "https://me@brimvale.app/",
      "https://evilbrimvale.app/",   "https://Brimvale.app/",     "https://brimvale.app.evil.example/",
      "https://evil.example\\u0000.brimvale.app/",
      // A browser reads the host of each of these as evil.example (or
      // another host than the bytes before the domain suggest).
      "https://evil.example\\\\.brimvale.app/",
      "https://evil.example\\\\@brimvale.app/",
      "https://evil.example\\t.brimvale.app/",
      "https://evil.example\\n.brimvale.app/",
      "https://evil.example\\r.brimvale.app/",
      "https://evil.example%5c.brimvale.app/",
      "https://evil.example%2f.brimvale.app/",
      "https://evil.example .brimvale.app/",
      "https://evil.example\\uff0e.brimvale.app/",
      "https://[::1].brimvale.app/",
      "https://brimvale.app/\\tx",
  };
  for (const char* url : refused) {
    // The URL is pasted in without json_quote, which would escape the backslashes again and send
    // the escapes as plain text.
    EXPECT_EQ(helper_->rpc("shell.openExternal", std::string(R"({"url":")") + url + "\"}"), rpc_err("url_not_allowed"))
        << url;
  }
  // A value that is not a string counts as missing, not as a refused URL.
  EXPECT_EQ(helper_->rpc("shell.openExternal", R"({"url":7})"), rpc_err("missing_url"));
  // The query and fragment arrive unchanged, and no refused URL got as far as the opener.
  EXPECT_EQ(helper_->stand_in_calls("xdg-open"),
            (std::vector<std::string>{"https://docs.brimvale.app/guide?x=1#top", "https://brimvale.app"}));
}

TEST_F(ShellMethods, WindowFocusDoesNothing) {
  // Unknown parameters are accepted and do not alter the reply.
  EXPECT_EQ(helper_->rpc("window.focus", R"({"any":"thing"})"), rpc_ok(R"({"ok":true})"));
  EXPECT_TRUE(helper_->stand_in_calls("xdg-open").empty());
}

}  // namespace
}  // namespace brimvale::testing
