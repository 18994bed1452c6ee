/*
 * Calls the file handlers directly, with no transport between, and compares both the answer and
 * what is left on disk. The fixture gives each test its own scratch environment, whose context,
 * directories and source registry the handlers work on. Outcomes are flattened to one string, a
 * result or "error <code>", so that success and failure rows can share a table. Where an answer
 * says little, as with deletes, the test looks at the files afterwards.
 */
#include "rpc/file_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "json/json_text.h"
#include "platform/clock.h"
#include "support/files_test_env.h"

namespace brimvale {
namespace {

using namespace std::string_literals;
using testing::read_whole_file;
using testing::text_of;
using testing::FilesTestEnv;
using testing::write_file;
namespace fs = std::filesystem;

// An error turns into text that can't equal an expected path, so a failed comparison prints the
// error code. An answer without a text "path" gives "<no path>" for the same reason.
std::string path_of(const RpcOutcome& outcome) {
  if (!outcome) return "error " + outcome.error().code;
  return std::string(outcome->get("path").as_text().value_or("<no path>"));
}

JsonValue with_path(const std::string& path) { return object_from_pairs({{"path", path}}); }

class FileMethodsTest : public ::testing::Test {
 protected:
  FilesTestEnv env;
  // A reference into env, so env has to stay declared above it: members are initialised in
  // declaration order.
  const DirLayout& dirs = env.dirs();
};

TEST_F(FileMethodsTest, StatReportsAnyPathAndHidesEveryFailure) {
  write_file(dirs.workDir / "five.bin", "12345");
  write_file(env.base() / "outside.txt", "abc");
  fs::create_directories(dirs.captionsDir);
  struct Case {
    std::string path;
    std::string expected;
  };
  // "five.bin/x" walks through a regular file, and the NUL row would name the existing five.bin if
  // the path were cut at its NUL byte; both must read as absent. The file outside workDir shows
  // that stat has no fence.
  const Case cases[] = {
      {(dirs.workDir / "five.bin").native(), R"({"exists":true,"size":5})"},
      {(env.base() / "outside.txt").native(), R"({"exists":true,"size":3})"},
      {(dirs.workDir / "missing").native(), R"({"exists":false})"},
      {(dirs.workDir / "five.bin" / "x").native(), R"({"exists":false})"},
      {(dirs.workDir / "five.bin").native() + "\0.x"s, R"({"exists":false})"},
      {"", R"({"exists":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(file_stat(env.ctx(), with_path(c.path))), c.expected) << c.path;

  // A directory counts as existing, but its size depends on the file system, so only the type of
  // the number is checked.
  auto dir = file_stat(env.ctx(), with_path(dirs.captionsDir.native()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->get("exists"), JsonValue(true));
  EXPECT_TRUE(dir->get("size").is_number());

  // A path that isn't text is a mistake in the call, and is answered with an error instead of
  // {"exists":false}.
  EXPECT_EQ(text_of(file_stat(env.ctx(), object_from_pairs({{"path", 3}}))), "error missing_path");
}

TEST_F(FileMethodsTest, CreateMakesAnEmptyFileNamedAfterTheSecondsAndTheName) {
  struct Case {
    JsonValue params;
    std::string suffix;
  };
  // Each suffix is the joining "-" plus the sanitized name. "../../x" becomes "-..-x": the leading
  // dots go and each slash turns into "-", so the name can't leave tmpDir. A name that is a number
  // or absent falls back to "file".
  const Case cases[] = {
      {object_from_pairs({{"name", "take.wav"}}), "-take.wav"},
      {object_from_pairs({{"name", "../../x"}}), "--..-x"},
      {object_from_pairs({{"name", 7}}), "-file"},
      {JsonValue::object(), "-file"},
  };
  for (const Case& c : cases) {
    // The clock is read on both sides of the call, so a second that ticks over in between doesn't
    // fail the test.
    const std::uint64_t before = unix_now_secs();
    const std::string path = path_of(file_create(env.ctx(), c.params));
    const std::uint64_t after = unix_now_secs();
    const fs::path created(path);
    EXPECT_EQ(created.parent_path(), dirs.tmpDir) << path;
    const std::string name = created.filename().native();
    ASSERT_TRUE(name.ends_with(c.suffix)) << path;
    // What is left in front of the suffix is the seconds: in "1700000000-take.wav" the suffix
    // takes 9 of 19 characters and leaves the 10 digits.
    const std::uint64_t seconds = std::stoull(name.substr(0, name.size() - c.suffix.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(read_whole_file(created, "<missing>"), "");
  }
}

TEST_F(FileMethodsTest, CreateNeverTruncatesAFileAnotherCallerIsFilling) {
  // Take the plain name for this second and the next few, as earlier
  // creates in the same second would have.
  const std::uint64_t now = unix_now_secs();
  // Covers the seconds now to now + 4. The create below has to run within that span to meet a
  // taken name; after it, the plain name would be free and the pattern with 8 hex digits wouldn't
  // match.
  for (std::uint64_t s = now; s < now + 5; ++s) write_file(dirs.tmpDir / (std::to_string(s) + "-take.wav"), "filled");

  const std::string path = path_of(file_create(env.ctx(), object_from_pairs({{"name", "take.wav"}})));
  const std::string name = fs::path(path).filename().native();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(name, match, std::regex("([0-9]+)-[0-9a-f]{8}-take\\.wav"))) << name;
  EXPECT_GE(std::stoull(match[1]), now);
  EXPECT_EQ(read_whole_file(path, "<missing>"), "");
  // The files that held the plain names must keep their content, which an open that truncates
  // would have emptied.
  for (std::uint64_t s = now; s < now + 5; ++s) {
    EXPECT_EQ(read_whole_file(dirs.tmpDir / (std::to_string(s) + "-take.wav"), "<missing>"), "filled");
  }

  // The plain name is still taken, so within the same second only the hex part can tell the two
  // files apart.
  const std::string again = path_of(file_create(env.ctx(), object_from_pairs({{"name", "take.wav"}})));
  EXPECT_NE(again, path);
}

TEST_F(FileMethodsTest, CreateFailsWhenTheTemporaryDirectoryCannotExist) {
  // A regular file sits where the temporary directory belongs, so the directory can't be made and
  // the create has to fail.
  write_file(dirs.workDir / "tmp", "a file in the way");
  EXPECT_EQ(text_of(file_create(env.ctx(), JsonValue::object())), "error file_write");
}

TEST_F(FileMethodsTest, DeleteRemovesFilesInsideItsRootsOnly) {
  write_file(dirs.workDir / "a.bin", "a");
  write_file(dirs.renderDir / "r.mov", "r");
  write_file(env.base() / "outside", "o");
  write_file(dirs.exportsDir / "e.srt", "e");
  fs::create_directories(dirs.workDir / "empty-dir");
  struct Case {
    std::string path;
    std::string expected;
  };
  // A missing file and a directory both answer ok, because the result of the unlink isn't
  // reported. "a/../../outside" begins with workDir yet leads out of it, so comparing prefixes
  // alone would let it through. exportsDir is refused here although it may be read, and so is a
  // relative path.
  const Case cases[] = {
      {(dirs.workDir / "a.bin").native(), R"({"ok":true})"},
      {(dirs.renderDir / "r.mov").native(), R"({"ok":true})"},
      {(dirs.workDir / "missing").native(), R"({"ok":true})"},
      {(dirs.workDir / "empty-dir").native(), R"({"ok":true})"},
      {(dirs.workDir / "a" / ".." / ".." / "outside").native(), "error path_not_allowed"},
      {(dirs.exportsDir / "e.srt").native(), "error path_not_allowed"},
      {(dirs.workDir / "a.bin").native() + "\0"s, "error path_not_allowed"},
      {"work/a.bin", "error path_not_allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(file_delete(env.ctx(), with_path(c.path))), c.expected) << c.path;

  // The ok answers above prove nothing about the disk, so the effects are checked here: two files
  // gone, the directory and both refused files untouched.
  EXPECT_FALSE(fs::exists(dirs.workDir / "a.bin"));
  EXPECT_FALSE(fs::exists(dirs.renderDir / "r.mov"));
  EXPECT_TRUE(fs::is_directory(dirs.workDir / "empty-dir"));
  EXPECT_EQ(read_whole_file(env.base() / "outside", "<missing>"), "o");
  EXPECT_EQ(read_whole_file(dirs.exportsDir / "e.srt", "<missing>"), "e");
  EXPECT_EQ(text_of(file_delete(env.ctx(), JsonValue::object())), "error missing_path");
}

TEST_F(FileMethodsTest, WriteTextChoosesTheFolderAndWritesTheBytes) {
  struct Case {
    JsonValue params;
    fs::path expectedPath;
    std::string expectedBytes;
  };
  // Only the exact text "exports" selects exportsDir; "elsewhere" and "Exports" fall back to
  // captionsDir. A subfolder that is absent or not text means "Captions", while an empty one is
  // sanitized to "file". The mark needs a boolean true, so the text "true" adds none, and a text
  // that is a number is written as nothing.
  const Case cases[] = {
      {object_from_pairs({{"name", "a.srt"}, {"text", "1\n"}}), dirs.captionsDir / "a.srt", "1\n"},
      {object_from_pairs({{"name", "a/b.srt"}, {"text", "x"}, {"folder", "elsewhere"}}),
       dirs.captionsDir / "a-b.srt", "x"},
      {object_from_pairs({{"name", "c.srt"}, {"folder", "Exports"}}), dirs.captionsDir / "c.srt", ""},
      {object_from_pairs({{"name", "d.srt"}, {"folder", "exports"}, {"text", "d"}}),
       dirs.exportsDir / "Captions" / "d.srt", "d"},
      {object_from_pairs({{"name", "e.srt"}, {"folder", "exports"}, {"subfolder", ""}}),
       dirs.exportsDir / "file" / "e.srt", ""},
      {object_from_pairs({{"name", "f"}, {"folder", "exports"}, {"subfolder", "../Show: 1"}}),
       dirs.exportsDir / "-Show- 1" / "f", ""},
      {object_from_pairs({{"name", "g"}, {"folder", "exports"}, {"subfolder", 5}}),
       dirs.exportsDir / "Captions" / "g", ""},
      {object_from_pairs({{"name", "bom"}, {"bom", true}}), dirs.captionsDir / "bom", "\xEF\xBB\xBF"},
      {object_from_pairs({{"name", "bom2"}, {"bom", true}, {"text", "\u00e9"}}), dirs.captionsDir / "bom2",
       "\xEF\xBB\xBF\u00e9"},
      {object_from_pairs({{"name", "nobom"}, {"bom", "true"}, {"text", 12}}), dirs.captionsDir / "nobom", ""},
  };
  for (const Case& c : cases) {
    const std::string path = path_of(file_write_text(env.ctx(), c.params));
    EXPECT_EQ(path, c.expectedPath.native());
    EXPECT_EQ(read_whole_file(c.expectedPath, "<missing>"), c.expectedBytes) << c.expectedPath;
  }
}

TEST_F(FileMethodsTest, WriteTextReplacesALongerFileWhole) {
  // The old text has 30 bytes and the new one 3, so a write that didn't truncate would leave 27
  // old bytes behind.
  write_file(dirs.captionsDir / "a.srt", "a much longer old caption text");
  ASSERT_TRUE(file_write_text(env.ctx(), object_from_pairs({{"name", "a.srt"}, {"text", "new"}})));
  EXPECT_EQ(read_whole_file(dirs.captionsDir / "a.srt", "<missing>"), "new");
}

TEST_F(FileMethodsTest, WriteTextReportsItsErrors) {
  EXPECT_EQ(text_of(file_write_text(env.ctx(), object_from_pairs({{"text", "x"}}))), "error missing_name");
  // Can be placed only while captionsDir isn't a directory yet, so the refused call above must not
  // have created it.
  write_file(dirs.captionsDir, "a file where the folder should be");
  EXPECT_EQ(text_of(file_write_text(env.ctx(), object_from_pairs({{"name", "a"}}))), "error file_write");
}

TEST_F(FileMethodsTest, RenderDirProbesAndCreatesTheFolder) {
  EXPECT_EQ(text_of(file_render_dir(env.ctx(), JsonValue::object())),
            to_json_text(object_from_pairs({{"ok", true}, {"path", dirs.renderDir.native()}})));
  EXPECT_TRUE(fs::is_directory(dirs.renderDir));
  // The probe for writability must leave nothing behind in the folder.
  EXPECT_TRUE(fs::is_empty(dirs.renderDir));

  fs::remove_all(dirs.renderDir);
  // With a file in the way the folder can't be made. That is an answer with ok false and the path,
  // not an RPC error.
  write_file(dirs.renderDir, "in the way");
  EXPECT_EQ(text_of(file_render_dir(env.ctx(), JsonValue::object())),
            to_json_text(object_from_pairs({{"ok", false}, {"path", dirs.renderDir.native()}})));
}

TEST_F(FileMethodsTest, AllowSourcesRegistersTheTextElementsOnly) {
  // The number and the null are skipped without failing the call, and the check for "3" shows that
  // a number isn't turned into text.
  JsonValue::Array paths = {JsonValue("/media/a.wav"), JsonValue("b"), JsonValue(3), JsonValue()};
  EXPECT_EQ(text_of(file_allow_sources(env.ctx(), object_from_pairs({{"paths", JsonValue(paths)}}))),
            R"({"ok":true})");
  EXPECT_TRUE(env.sources().contains("/media/a.wav"));
  EXPECT_TRUE(env.sources().contains("b"));
  EXPECT_FALSE(env.sources().contains("3"));

  // Paths that are absent, or a single text instead of an array, still answer ok but register
  // nothing.
  for (const JsonValue& params : {JsonValue::object(), object_from_pairs({{"paths", "/media/c.wav"}})}) {
    EXPECT_EQ(text_of(file_allow_sources(env.ctx(), params)), R"({"ok":true})");
  }
  EXPECT_FALSE(env.sources().contains("/media/c.wav"));
}

}  // namespace
}  // namespace brimvale
