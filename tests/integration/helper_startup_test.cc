// Start-up of the real helper: the command line, the port setting, the
// directories and the clean-up of old temporary files, the browser opener
// and the panel directory search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/raw_http.h"
#include "support/scripted_server.h"

namespace brimvale::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HelperStartup, VersionEndsBeforeAnythingElse) {
  // A busy fixed port would end any other start with status 1.
  ScriptedServer busy(0, "");
  ASSERT_TRUE(busy.listening());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               std::vector<std::string>{"--no-browser", "--version"},
                                               std::vector<std::string>{"--version", "--verbose"}}) {
    HelperOptions options;
    options.args = args;
    options.env["BRIMVALE_HELPER_PORT"] = std::to_string(busy.port());
    ExitedRun run = run_helper_to_exit(options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1.0.7\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.xdgOpenCalls.empty());
  }
  // Arguments are compared whole.
  HelperOptions near;
  near.args = {"--version=1", "-version", "--no-browser"};
  auto helper = HelperProcess::start(near);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->running());
}

std::string serving(unsigned short port) {
  return "Brimvale helper: serving http://127.0.0.1:" + std::to_string(port) + "/open\n";
}

TEST(HelperStartup, SaysOnceWhereItServesAndNothingMore) {
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->stderr_text(), serving(helper->port()));
  // Requests of every kind, refused ones included, add nothing.
  EXPECT_EQ(http_get(helper->port(), "/open").status, 302);
  EXPECT_EQ(http_get(helper->port(), "/no-such-file").status, 404);
  EXPECT_EQ(http_get(helper->port(), "/ping", {{"Host", "elsewhere"}}).status, 403);
  EXPECT_NE(helper->rpc("host.info"), "");
  EXPECT_NE(helper->rpc("no.such.method"), "");
  EXPECT_EQ(helper->stderr_text(), serving(helper->port()));
  EXPECT_EQ(helper->stdout_text(), "");
}

TEST(HelperStartup, BusyFixedPortEndsWithTheMessage) {
  ScriptedServer busy(0, "");
  ASSERT_TRUE(busy.listening());
  HelperOptions options;
  options.env["BRIMVALE_HELPER_PORT"] = std::to_string(busy.port());
  ExitedRun run = run_helper_to_exit(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Brimvale helper: no free local port\n");
  EXPECT_EQ(busy.connections(), 0) << "a fixed port is never probed";
}

TEST(HelperStartup, PortSettingForms) {
  for (const std::string& form : {std::string("+"), std::string("00")}) {
    unsigned short port = free_port();
    HelperOptions options;
    options.env["BRIMVALE_HELPER_PORT"] = form + std::to_string(port);
    auto helper = HelperProcess::start(options);
    ASSERT_TRUE(helper) << form;
    EXPECT_EQ(helper->port(), port);
    EXPECT_EQ(http_get(port, "/ping").status, 200) << form;
  }
}

TEST(HelperStartup, PortZeroUsesTheSystemsPortEverywhere) {
  HelperOptions options;
  options.args = {};
  options.env["BRIMVALE_HELPER_PORT"] = "0";
  options.waitReady = false;
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  // The opener is told the real port.
  std::vector<std::string> calls = helper->wait_for_stand_in_calls("xdg-open", 1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].starts_with("http://127.0.0.1:") && calls[0].ends_with("/open")) << calls[0];
  std::string digits = calls[0].substr(17, calls[0].size() - 17 - 5);
  unsigned short port = static_cast<unsigned short>(std::stoi(digits));
  ASSERT_NE(port, 0);
  EXPECT_EQ(http_get(port, "/ping").status, 200);
  EXPECT_EQ(http_get(port, "/ping", {{"Host", "127.0.0.1:0"}}).status, 403);
}

TEST(HelperStartup, OpenerThatNeverReturnsDoesNotHoldUpServing) {
  HelperOptions options;
  options.args = {};
  // Where no desktop session takes the link, the opener runs the browser
  // in the foreground and returns only when it quits.
  options.standIns = {{"xdg-open", "exec sleep 30"}, {"pgrep"}};
  options.startTimeout = seconds(5);
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  HttpReply open = http_get(helper->port(), "/open");
  EXPECT_EQ(open.status, 302);
  EXPECT_EQ(helper->wait_for_stand_in_calls("xdg-open", 1),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(helper->port()) + "/open"});
}

TEST(HelperStartup, ChildrenInheritNoSocket) {
  HelperOptions options;
  options.args = {};
  options.standIns = {
      {"xdg-open", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$(dirname \"$0\")/fds.tmp\"\n"
                   "mv \"$(dirname \"$0\")/fds.tmp\" \"$(dirname \"$0\")/fds\""},
      {"pgrep"}};
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  // Hold a connection open while the opener runs.
  int held = connect_loopback(helper->port());
  ASSERT_GE(held, 0);
  ASSERT_EQ(helper->wait_for_stand_in_calls("xdg-open", 1).size(), 1u);
  TempDir reader;
  std::string fds;
  for (auto end = std::chrono::steady_clock::now() + seconds(10);
       fds.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(5));
    fds = reader.read_file(helper->bin_dir() / "fds");
  }
  ::close(held);
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
}

TEST(HelperStartup, NoBrowserOpensNothing) {
  HelperOptions options;
  options.args = {"--verbose", "--no-browser"};
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  EXPECT_EQ(http_get(helper->port(), "/ping").status, 200);
  EXPECT_TRUE(helper->wait_for_stand_in_calls("xdg-open", 1, milliseconds(300)).empty());
}

TEST(HelperStartup, CreatesItsDirectoriesAndRemovesOldTemporaryFiles) {
  auto home = std::make_shared<TempDir>();
  const std::filesystem::path work = ".local/share/Brimvale/Resolve";
  struct Entry {
    std::filesystem::path path;
    std::chrono::seconds age;
    bool removed;
  };
  const Entry files[] = {
      {work / "tmp/old.wav", hours(25), true},
      {work / "tmp/recent.wav", hours(23), false},
      {work / "tmp/just-over-a-day", seconds(86400 + 60), true},
      {work / "render/old.mov", hours(25), true},
      {work / "render/new.mov", seconds(0), false},
      // Only the two temporary folders are cleaned, and not below their top.
      {work / "captions/old.srt", hours(48), false},
      {work / "tmp/sub/old.txt", hours(48), false},
  };
  for (const Entry& e : files) {
    home->write_file(e.path, "x");
    set_mtime_age(home->path() / e.path, e.age);
  }
  set_mtime_age(home->path() / work / "tmp/sub", hours(48));
  // An old link goes as a link; what it points to stays.
  std::filesystem::path target = home->write_file("keep/target.txt", "x");
  set_mtime_age(target, hours(48));
  std::filesystem::create_symlink(target, home->path() / work / "tmp/old-link");
  set_mtime_age(home->path() / work / "tmp/old-link", hours(48));

  auto helper = HelperProcess::start({}, home);
  ASSERT_TRUE(helper);
  for (const Entry& e : files) {
    EXPECT_EQ(!std::filesystem::exists(home->path() / e.path), e.removed) << e.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(home->path() / work / "tmp/sub"));
  EXPECT_FALSE(std::filesystem::is_symlink(home->path() / work / "tmp/old-link"));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_directory(home->path() / work / "bridge"));

  // A fresh home gets its temporary and bridge folders.
  auto fresh = HelperProcess::start();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::filesystem::is_directory(fresh->work_dir() / "tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(fresh->work_dir() / "bridge"));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The work folder and the secure store are the owner's alone; what the
// user exports stays as open as the umask makes it.
TEST(HelperStartup, WorkFolderAndSecureStoreArePrivate) {
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  const mode_t ordinary = 0777 & ~umask_now;

  auto fresh = HelperProcess::start();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(mode_of(fresh->work_dir()), 0700u);
  EXPECT_NE(fresh->rpc("secure.set", R"({"key":"token","value":"abc"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(mode_of(fresh->work_dir() / "secure"), 0700u);
  EXPECT_EQ(mode_of(fresh->work_dir() / "secure/token.json"), 0600u);
  EXPECT_NE(fresh->rpc("file.writeText", R"({"name":"a.srt","text":"1","folder":"exports"})").find(R"("ok":true)"),
            std::string::npos);
  EXPECT_EQ(mode_of(fresh->home().path() / "Documents/Brimvale/Captions"), ordinary);

  // A store an earlier version made open is closed at the next start; its
  // files keep their names, contents and bits.
  auto home = std::make_shared<TempDir>();
  const std::filesystem::path work = home->path() / ".local/share/Brimvale/Resolve";
  home->write_file(work / "secure/token.json", "abc");
  ASSERT_EQ(::chmod((work / "secure/token.json").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((work / "secure").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
  auto helper = HelperProcess::start({}, home);
  ASSERT_TRUE(helper);
  EXPECT_EQ(mode_of(work / "secure"), 0700u);
  EXPECT_EQ(mode_of(work / "secure/token.json"), 0600u);
  EXPECT_EQ(helper->rpc("secure.get", R"({"key":"token"})"), R"({"ok":true,"result":{"value":"abc"}})");
  // The work folder is one the user may have chosen: left as it is.
  EXPECT_EQ(mode_of(work), 0755u);
}

// What a helper killed in the middle of "secure.set" or "config.set" left
// behind goes at the next start.
TEST(HelperStartup, RemovesLeftoverTemporaryFilesOfSecretsAndSettings) {
  auto home = std::make_shared<TempDir>();
  const std::filesystem::path work = home->path() / ".local/share/Brimvale/Resolve";
  home->write_file(work / "config.json", R"({"a":1})");
  home->write_file(work / "config.json.tmp", R"({"a":1,"b")");
  home->write_file(work / "secure/token.json", "abc");
  home->write_file(work / "secure/.secret-00112233445566778899aabb.tmp", "a signed-out secret");
  auto helper = HelperProcess::start({}, home);
  ASSERT_TRUE(helper);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(work / "secure")) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"token.json"});
  EXPECT_FALSE(std::filesystem::exists(work / "config.json.tmp"));
  EXPECT_EQ(helper->rpc("config.get"), R"({"ok":true,"result":{"a":1}})");
}

TEST(HelperFileRoutes, RangesComeFromTheFile) {
  auto helper = HelperProcess::start();
  ASSERT_TRUE(helper);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::filesystem::path file = helper->home().write_file(".local/share/Brimvale/Resolve/tmp/big.bin", big);
  HttpReply whole = helper->get("/file?path=" + file.string() + "&length=99999999");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(whole.header("Content-Length").value_or(""), std::to_string(big.size()));
  EXPECT_TRUE(whole.body == big);
  HttpReply part = helper->get("/file?path=" + file.string() + "&offset=1000&length=10");
  EXPECT_EQ(part.body, big.substr(1000, 10));
  HttpReply none = helper->get("/file?path=" + file.string() + "&offset=1000");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  HttpReply outside = helper->get("/file?path=/etc/passwd&length=10");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, "path_not_allowed");
  EXPECT_EQ(helper->post("/file/append?path=" + file.string(), "tail").body, "ok");
  EXPECT_EQ(helper->home().read_file(file), big + "tail");
}

TEST(HelperStartup, BridgeDirectorySetting) {
  TempDir bridge;
  HelperOptions options;
  options.env["BRIMVALE_BRIDGE_DIR"] = (bridge.path() / "deep/bridge").string();
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(std::filesystem::is_directory(bridge.path() / "deep/bridge"));
}

TEST(HelperStartup, PanelDirectorySearch) {
  // Beside the built helper lies the bundled panel.
  auto bundled = HelperProcess::start();
  ASSERT_TRUE(bundled);
  HttpReply index = http_get(bundled->port(), "/");
  EXPECT_EQ(index.status, 200);
  TempDir built_panel;
  EXPECT_EQ(index.body, built_panel.read_file(std::filesystem::path(BRIMVALE_BUILD_DIR) / "panel/index.html"));

  EXPECT_EQ(bundled->stderr_text(), serving(bundled->port()));

  // A copy of the helper in an installed layout: the candidates are tried
  // in their order, each only when its index.html is a regular file. Where
  // none has one, the helper says where it looked.
  TempDir root;
  std::filesystem::path bin = std::filesystem::canonical(root.make_dir("prefix/bin"));
  const std::string looked = "Brimvale helper: no panel found (looked in \"" + bin.string() +
                             "/../Resources/panel\", \"" + bin.string() + "/panel\", \"" + bin.string() +
                             "/../share/brimvale-resolve/panel\")\n";
  std::filesystem::copy_file(helper_binary(), bin / "brimvale-resolve-helper");
  struct Step {
    const char* make;  // relative to prefix; a file named index.html, or a directory
    bool asDir;
    const char* served;
  };
  const Step steps[] = {
      {nullptr, false, nullptr},  // no candidate: 404 from prefix/bin/panel
      {"share/brimvale-resolve/panel/index.html", false, "share"},
      {"bin/panel/index.html", true, "share"},  // a directory named index.html does not count
      {"Resources/panel/index.html", false, "resources"},
  };
  for (const Step& s : steps) {
    if (s.make) {
      if (s.asDir) {
        root.make_dir(std::filesystem::path("prefix") / s.make);
      } else {
        root.write_file(std::filesystem::path("prefix") / s.make, s.served);
      }
    }
    HelperOptions options;
    options.binary = bin / "brimvale-resolve-helper";
    auto helper = HelperProcess::start(options);
    ASSERT_TRUE(helper);
    HttpReply reply = http_get(helper->port(), "/");
    if (s.served) {
      EXPECT_EQ(reply.body, s.served) << (s.make ? s.make : "");
      EXPECT_EQ(helper->stderr_text(), serving(helper->port())) << (s.make ? s.make : "");
    } else {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(helper->stderr_text(), looked + serving(helper->port()));
    }
  }
  // The setting is used as given, even where it holds no panel.
  HelperOptions options;
  options.env["BRIMVALE_PANEL_DIR"] = (root.path() / "elsewhere").string();
  root.write_file("elsewhere/page.html", "elsewhere");
  auto set = HelperProcess::start(options);
  ASSERT_TRUE(set);
  EXPECT_EQ(http_get(set->port(), "/").status, 404);
  EXPECT_EQ(http_get(set->port(), "/page.html").body, "elsewhere");
  EXPECT_EQ(set->stderr_text(), "Brimvale helper: no panel found (looked in \"" + (root.path() / "elsewhere").string() +
                                    "\")\n" + serving(set->port()));
}

}  // namespace
}  // namespace brimvale::testing
