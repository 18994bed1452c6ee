// ctest-private-namespace
// The file, settings and secret methods through the real binary: each
// method's results and documented errors as the panel sees them in the RPC
// envelope, the bits of stored secrets, and what a full disk leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "json/json_value.h"
#include "json/utf8.h"
#include "support/helper_process.h"
#include "support/shared_helper_test.h"
#include "support/raw_http.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/json_of.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

// Drives the real helper binary over RPC and compares each reply envelope with what is then found
// on disk. The FilesRpc tests go through a static helper, so files, settings and secrets left by
// one test can be seen by another; tests therefore use their own names or clear the state first.
// The full-disk tests start a helper of their own on a tiny mounted file system. There the order
// matters: old contents are stored first, then the disk is filled, then the writes that must fail
// are sent.
class FilesRpc : public SharedHelperTest<FilesRpc> {
 protected:
  static std::string rpc(std::string_view method, std::string_view params) { return helper_->rpc(method, params); }
  static fs::path work() { return helper_->work_dir(); }
  static fs::path exports() { return helper_->home().path() / "Documents" / "Brimvale"; }
  static std::string read(const fs::path& p) { return helper_->home().read_file(p); }

  // The "path" member of a successful result.
  static std::string result_path(const std::string& body) {
    // A failure comes back as marker text holding the whole body, not as an assertion, so the
    // caller's own path check fails and prints what the helper sent.
    auto parsed = parse_json(body);
    if (!parsed) return "<not json: " + body + ">";
    return std::string(parsed->get("result").get("path").as_text().value_or("<no path: " + body + ">"));
  }
};

TEST_F(FilesRpc, RequiredTextsAreReportedByName) {
  struct Case {
    const char* method;
    const char* params;
    const char* code;
  };
  // A value of the wrong type counts as missing: the number 1 as a path, null as a key and 123 as
  // a secret get the same error as an absent member.
  const Case cases[] = {
      {"file.stat", "{}", "missing_path"},          {"file.delete", R"({"path":1})", "missing_path"},
      {"file.writeText", R"({"text":"x"})", "missing_name"}, {"secure.get", "{}", "missing_key"},
      {"secure.set", R"({"value":"v"})", "missing_key"},     {"secure.set", R"({"key":"k","value":123})", "missing_value"},
      {"secure.clear", R"({"key":null})", "missing_key"},
  };
  for (const Case& c : cases) EXPECT_EQ(rpc(c.method, c.params), rpc_err(c.code)) << c.method << " " << c.params;
  // The refused secure.set with the numeric value named the key "k", so a file here would mean
  // that it wrote before checking the value.
  EXPECT_FALSE(fs::exists(work() / "secure" / "k.json"));
}

TEST_F(FilesRpc, CreateWriteStatReadAndDelete) {
  const std::string path = result_path(rpc("file.create", R"({"name":"take.wav"})"));
  // The dots of the directory are escaped so that they match only themselves; a folder such as
  // ".local" becomes "\.local" in the pattern. The file name must be digits, a dash and the
  // requested name. This is an assertion because the steps below all use the path.
  ASSERT_TRUE(std::regex_match(path, std::regex(std::regex_replace((work() / "tmp").native(),
                                                                   std::regex("[.]"), "\\.") +
                                                "/[0-9]+-take\\.wav")))
      << path;
  EXPECT_EQ(rpc("file.stat", R"({"path":)" + json_quote(path) + "}"), rpc_ok(R"({"exists":true,"size":0})"));

  // A second create of the same name never hands out the first file again.
  const std::string second = result_path(rpc("file.create", R"({"name":"take.wav"})"));
  EXPECT_NE(second, path);

  HttpReply appended = helper_->post("/file/append?path=" + path, "RIFF");
  EXPECT_EQ(appended.status, 200);
  EXPECT_EQ(rpc("file.stat", R"({"path":)" + json_quote(path) + "}"), rpc_ok(R"({"exists":true,"size":4})"));
  EXPECT_EQ(rpc("file.delete", R"({"path":)" + json_quote(path) + "}"), rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(rpc("file.stat", R"({"path":)" + json_quote(path) + "}"), rpc_ok(R"({"exists":false})"));
  // Deleting a file that is already gone still succeeds, so a caller may repeat the call.
  EXPECT_EQ(rpc("file.delete", R"({"path":)" + json_quote(path) + "}"), rpc_ok(R"({"ok":true})"));
}

TEST_F(FilesRpc, CreateSanitizesTheName) {
  struct Case {
    const char* params;
    const char* suffix;
  };
  // In "../../x" the slashes become dashes and the leading dots go, which leaves "-..-x"; after
  // the number and its dash the file name ends in "--..-x". With the leading dots kept, the name
  // would end in ".-..-x" and miss the suffix. A name that is absent or not text becomes "file".
  const Case cases[] = {{R"({"name":"../../x"})", "--..-x"}, {R"({"name":5})", "-file"}, {"{}", "-file"}};
  for (const Case& c : cases) {
    const fs::path created = result_path(rpc("file.create", c.params));
    EXPECT_EQ(created.parent_path(), work() / "tmp") << c.params;
    EXPECT_TRUE(created.filename().native().ends_with(c.suffix)) << created;
    EXPECT_TRUE(fs::is_regular_file(created)) << created;
  }
}

TEST_F(FilesRpc, StatAndDeleteKeepTheirFences) {
  const fs::path outside = helper_->home().write_file("outside.txt", "12345");
  const fs::path dir = helper_->home().make_dir(work() / "keep-dir");
  // The two methods differ in reach: file.stat answers for a file outside the work directory,
  // while file.delete refuses the same path below.
  EXPECT_EQ(rpc("file.stat", R"({"path":)" + json_quote(outside.native()) + "}"), rpc_ok(R"({"exists":true,"size":5})"));
  // A C string call would stop at the zero byte and find outside.txt, so the answer must come from
  // the whole text, which names no file.
  EXPECT_EQ(rpc("file.stat", R"({"path":)" + json_quote(outside.native() + std::string(1, '\0')) + "}"),
            rpc_ok(R"({"exists":false})"));
  // As plain text this path begins with the work directory, but its two ".." steps climb to that
  // directory's parent, so comparing prefixes alone would let it through.
  EXPECT_EQ(rpc("file.delete", R"({"path":)" + json_quote((work() / "a" / ".." / ".." / "outside.txt").native()) + "}"),
            rpc_err("path_not_allowed"));
  EXPECT_EQ(rpc("file.delete", R"({"path":)" + json_quote(outside.native()) + "}"), rpc_err("path_not_allowed"));
  EXPECT_EQ(rpc("file.delete", R"({"path":)" + json_quote(dir.native()) + "}"), rpc_ok(R"({"ok":true})"));
  // The reply for a directory is the same "ok" as for a file, so only this check shows that the
  // directory was left in place.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(read(outside), "12345");
}

TEST_F(FilesRpc, WriteTextPlacesCaptionsAndTheirBom) {
  struct Case {
    const char* params;
    fs::path path;
    std::string bytes;
  };
  const Case cases[] = {
      {R"({"name":"a.srt","text":"1\n"})", work() / "captions" / "a.srt", "1\n"},
      {R"({"name":"b.srt","bom":true})", work() / "captions" / "b.srt", "\xEF\xBB\xBF"},
      {R"({"name":"c.srt","folder":"exports","subfolder":"","text":"c"})", exports() / "file" / "c.srt", "c"},
      {R"({"name":"d.srt","folder":"Exports","text":"d"})", work() / "captions" / "d.srt", "d"},
      {R"({"name":"e:f.srt","folder":"exports","text":"\u00e9"})", exports() / "Captions" / "e-f.srt", "\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rpc("file.writeText", c.params), rpc_ok(R"({"path":)" + json_quote(c.path.native()) + "}")) << c.params;
    EXPECT_EQ(read(c.path), c.bytes) << c.params;
  }
}

// Counts whole pieces, not bytes, so no character is split: ten copies of a three-byte character
// give 30 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A file name holds at most 255 bytes; 90 CJK characters or 70 emoji are
// fewer than the 120 characters a sanitized name keeps, but more bytes. Each
// method still writes its file, under a name cut to fit.
TEST_F(FilesRpc, LongNonAsciiNamesAreCutToFitAFileName) {
  // This character takes three bytes in UTF-8 and the emoji four, so the names are 270 and 280
  // bytes long.
  const std::string cjk = repeat("\u5b57", 90);
  const std::string emoji = repeat("\U0001F600", 70);
  struct Case {
    std::string name;
    std::string kept;  // what the file name ends with
  };
  // Only the last ten characters are compared, because the cut point may differ between methods.
  // The extension has to survive the cut, and the space before ".vtt" is dropped.
  const Case cases[] = {
      {cjk, repeat("\u5b57", 10)},
      {emoji, repeat("\U0001F600", 10)},
      {cjk + ".srt", repeat("\u5b57", 10) + ".srt"},
      {emoji + " .vtt", repeat("\U0001F600", 10) + ".vtt"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"file.writeText", "file.create"}) {
      const std::string body = rpc(method, R"({"name":)" + json_quote(c.name) + R"(,"text":"t"})");
      const fs::path path = result_path(body);
      EXPECT_TRUE(fs::is_regular_file(path)) << method << " " << body;
      // For file.create the limit covers the number put in front as well, so the name must be cut
      // with that prefix counted.
      EXPECT_LE(path.filename().native().size(), 255u) << method;
      EXPECT_TRUE(path.filename().native().ends_with(c.kept)) << method << " " << path;
      // A cut at a plain byte count could land inside a character and leave invalid UTF-8.
      EXPECT_TRUE(is_valid_utf8(path.filename().native())) << method << " " << path;
    }
    // Set, get and clear must all shorten the key in the same way, or the later calls would look
    // for another file.
    EXPECT_EQ(rpc("secure.set", R"({"key":)" + json_quote(c.name) + R"(,"value":"v"})"), rpc_ok(R"({"ok":true})"))
        << c.name;
    EXPECT_EQ(rpc("secure.get", R"({"key":)" + json_quote(c.name) + "}"), rpc_ok(R"({"value":"v"})")) << c.name;
    EXPECT_EQ(rpc("secure.clear", R"({"key":)" + json_quote(c.name) + "}"), rpc_ok(R"({"ok":true})")) << c.name;
    EXPECT_EQ(rpc("secure.get", R"({"key":)" + json_quote(c.name) + "}"), rpc_ok(R"({"value":null})")) << c.name;
  }
  // A key whose file name already fit keeps its file: earlier secrets stay readable.
  const std::string fits = repeat("\u5b57", 83);  // 249 bytes and ".json"
  // One more character would make 252 bytes and ".json", 257 in all, so 83 is the largest count
  // that fits uncut.
  EXPECT_EQ(rpc("secure.set", R"({"key":)" + json_quote(fits) + R"(,"value":"kept"})"), rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(read(work() / "secure" / (fits + ".json")), "kept");
}

TEST_F(FilesRpc, RenderDirAndRegisteredSources) {
  EXPECT_EQ(rpc("file.renderDir", "{}"), rpc_ok(R"({"ok":true,"path":)" + json_quote((work() / "render").native()) + "}"));
  EXPECT_TRUE(fs::is_directory(work() / "render"));

  const fs::path media = helper_->home().write_file("media/a.wav", "WAVE");
  const std::string dir = (helper_->home().path() / "media").native();
  // This has to run before file.allowSources, since the same file is served once it is registered.
  EXPECT_EQ(helper_->get("/file?path=" + media.native() + "&length=4").status, 400);
  // Entries that are not text do not fail the call, and the valid path beside them is still
  // registered.
  EXPECT_EQ(rpc("file.allowSources", R"({"paths":[)" + json_quote(media.native()) + R"(,"b",3,null]})"),
            rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(helper_->get("/file?path=" + dir + "//a.wav&length=4").body, "WAVE");
  // The path resolves to the registered file, yet a ".." step is refused, while the doubled slash
  // above is accepted.
  EXPECT_EQ(helper_->get("/file?path=" + dir + "/x/../a.wav&length=4").body, "path_not_allowed");
  EXPECT_EQ(rpc("file.allowSources", R"({"paths":"not a list"})"), rpc_ok(R"({"ok":true})"));
}

TEST_F(FilesRpc, SettingsMergeShallowly) {
  std::error_code ec;
  // Another test on the same helper may have left settings, and the next line expects none.
  fs::remove(work() / "config.json", ec);
  EXPECT_EQ(rpc("config.get", "{}"), rpc_ok("{}"));
  EXPECT_EQ(rpc("config.set", R"({"patch":{"a":{"x":1},"b":2}})"), rpc_ok(R"({"a":{"x":1},"b":2})"));
  // The patch replaces the whole of "a", so its "x" is gone, while "b" stays because the patch
  // does not name it. A null is stored as a value and does not remove the key.
  EXPECT_EQ(rpc("config.set", R"({"patch":{"a":{"y":2},"c":null}})"), rpc_ok(R"({"a":{"y":2},"b":2,"c":null})"));
  EXPECT_EQ(rpc("config.set", R"({"patch":"text"})"), rpc_ok(R"({"a":{"y":2},"b":2,"c":null})"));
  EXPECT_EQ(rpc("config.get", "{}"), rpc_ok(R"({"a":{"y":2},"b":2,"c":null})"));
  EXPECT_EQ(read(work() / "config.json"), R"({"a":{"y":2},"b":2,"c":null})");

  // Written behind the helper's back: config.get must show the file's present contents. An array
  // is returned as it stands, but config.set starts again from an empty object.
  helper_->home().write_file(work() / "config.json", "[1, 2]");
  EXPECT_EQ(rpc("config.get", "{}"), rpc_ok("[1,2]"));
  EXPECT_EQ(rpc("config.set", R"({"patch":{"k":true}})"), rpc_ok(R"({"k":true})"));
  EXPECT_FALSE(fs::exists(work() / "config.json.tmp"));
}

TEST_F(FilesRpc, SecretsLiveInOwnerOnlyFiles) {
  EXPECT_EQ(rpc("secure.get", R"({"key":"never"})"), rpc_ok(R"({"value":null})"));
  EXPECT_EQ(rpc("secure.set", R"({"key":"api","value":"abc"})"), rpc_ok(R"({"ok":true})"));
  const fs::path file = work() / "secure" / "api.json";
  // The file holds the bare value, not JSON, in spite of its extension.
  EXPECT_EQ(read(file), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rpc("secure.get", R"({"key":"api"})"), rpc_ok(R"({"value":"abc"})"));

  // Both "a/b" and "a:b" map to one file name, so a secret set under one key is read and cleared
  // through the other.
  EXPECT_EQ(rpc("secure.set", R"({"key":"a/b","value":"shared"})"), rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(rpc("secure.get", R"({"key":"a:b"})"), rpc_ok(R"({"value":"shared"})"));
  EXPECT_EQ(rpc("secure.clear", R"({"key":"a:b"})"), rpc_ok(R"({"ok":true})"));
  EXPECT_EQ(rpc("secure.get", R"({"key":"a/b"})"), rpc_ok(R"({"value":null})"));
  EXPECT_EQ(rpc("secure.clear", R"({"key":"a:b"})"), rpc_ok(R"({"ok":true})"));
}

// A helper whose work directory is a tiny file system that the test fills
// up.
class FilesRpcFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here, like a failed assertion below, keeps the test body from running, so it never
    // uses a null helper.
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    HelperOptions options;
    options.env["BRIMVALE_RESOLVE_HOME"] = work.native();
    helper = HelperProcess::start(options, home);
    ASSERT_NE(helper, nullptr);
  }

  // Members are destroyed in reverse order: the helper goes first, then the mount, then the
  // directory that holds it. Reordering them would pull the disk away under a running helper.
  std::shared_ptr<TempDir> home = std::make_shared<TempDir>();
  const fs::path work = home->make_dir("work");
  SmallTmpfs disk{work, 256 * 1024};
  std::unique_ptr<HelperProcess> helper;
};

TEST_F(FilesRpcFullDisk, AFailedWriteKeepsTheOldSettingsAndSecret) {
  ASSERT_EQ(helper->rpc("config.set", R"({"patch":{"keep":"me"}})"), rpc_ok(R"({"keep":"me"})"));
  ASSERT_EQ(helper->rpc("secure.set", R"({"key":"k","value":"old secret"})"), rpc_ok(R"({"ok":true})"));

  ASSERT_TRUE(disk.fill(work / "filler"));

  // At 300 KiB the value is larger than the whole 256 KiB file system, so it cannot fit whatever
  // the filler leaves over.
  const std::string big(300 * 1024, 'n');
  // The reply shows the merged settings although they were not saved; only the config.get that
  // follows reveals the old ones. secure.set instead reports the failure as "ok":false.
  EXPECT_EQ(helper->rpc("config.set", R"({"patch":{"big":")" + big + R"("}})"),
            rpc_ok(R"({"big":")" + big + R"(","keep":"me"})"));
  EXPECT_EQ(helper->rpc("config.get", "{}"), rpc_ok(R"({"keep":"me"})"));
  EXPECT_EQ(helper->rpc("secure.set", R"({"key":"k","value":")" + big + R"("})"), rpc_ok(R"({"ok":false})"));
  EXPECT_EQ(helper->rpc("secure.get", R"({"key":"k"})"), rpc_ok(R"({"value":"old secret"})"));
  EXPECT_FALSE(fs::exists(work / "config.json.tmp"));
}

// file.writeText over an existing caption file on a full disk: the old file
// was truncated in place and became part of the new text. It is replaced
// whole or not at all.
TEST_F(FilesRpcFullDisk, AFailedCaptionWriteKeepsTheOldFile) {
  const fs::path caption = work / "captions" / "a.srt";
  const std::string old(24000, 'o');
  ASSERT_EQ(helper->rpc("file.writeText", R"({"name":"a.srt","text":")" + old + R"("})"),
            rpc_ok(R"({"path":)" + json_quote(caption.native()) + "}"));
  // Bits unlike 0600, or the 0644 that a umask of 022 gives, let the last check tell kept
  // permissions from those of a new file.
  ASSERT_EQ(::chmod(caption.c_str(), 0640), 0);

  ASSERT_TRUE(disk.fill(work / "filler"));
  struct Case {
    const char* what;
    std::string text;
  };
  // With the BOM these come to 30003, 20003 and 24003 bytes against the old 24000. The shorter one
  // would fit in the space the old file holds, so its refusal shows that nothing is written in
  // place.
  const Case cases[] = {{"longer", std::string(30000, 'n')}, {"shorter", std::string(20000, 'n')},
                        {"with a bom", std::string(24000, 'n')}};
  for (const Case& c : cases) {
    EXPECT_EQ(helper->rpc("file.writeText", R"({"name":"a.srt","bom":true,"text":")" + c.text + R"("})"),
              rpc_err("file_write"))
        << c.what;
    const std::string left = read_whole_file(caption);
    // Compared as a truth value so that a failure prints the size and first bytes, not two texts
    // of thousands of characters.
    EXPECT_TRUE(left == old) << c.what << ": " << left.size() << " bytes, starting " << left.substr(0, 8);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work / "captions")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"a.srt"}) << c.what;  // no temporary file left
  }

  // With room again the file is replaced, keeping its permission bits.
  fs::remove(work / "filler");
  EXPECT_EQ(helper->rpc("file.writeText", R"({"name":"a.srt","text":"new"})"),
            rpc_ok(R"({"path":)" + json_quote(caption.native()) + "}"));
  EXPECT_EQ(read_whole_file(caption), "new");
  struct stat st {};
  ASSERT_EQ(::stat(caption.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace brimvale::testing
