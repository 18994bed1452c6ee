#include "bridge/prefs_scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/sim_resolve.h"

namespace brimvale {
namespace {

struct BlockCase {
  const char* name;
  std::string text;
  std::optional<std::string> block;
};

TEST(FindPrefsBlock, DelimitsTheBlock) {
  const BlockCase cases[] = {
      {"flat", "{ Brimvale = { Session = \"ab\" } }", " Session = \"ab\" "},
      {"nested under Global with tabs",
       "{\n\tGlobal = {\n\t\tBrimvale = {\n\t\t\tSession = \"ab\",\n\t\t},\n\t},\n}",
       "\n\t\t\tSession = \"ab\",\n\t\t"},
      {"nested tables inside", "Brimvale = { A = { B = { } }, C = \"x\" } tail }", " A = { B = { } }, C = \"x\" "},
      {"closing brace inside a string", "Brimvale = { Note = \"}\", S = \"1\" }", " Note = \"}\", S = \"1\" "},
      {"opening brace inside a string", "Brimvale = { Note = \"{{\", S = \"1\" } }", " Note = \"{{\", S = \"1\" "},
      {"braces in other blocks before", "X = { \"}}}\" }, Brimvale = { S = \"1\" }", " S = \"1\" "},
      {"first occurrence wins", "Brimvale = { S = \"1\" } Brimvale = { S = \"2\" }", " S = \"1\" "},
      {"empty block", "Brimvale = {}", ""},
      {"unterminated", "{ Brimvale = { Session = \"ab\", A = { } ", std::nullopt},
      {"closed only inside a string", "Brimvale = { Note = \"}\"", std::nullopt},
      {"no block", "{ Global = { Other = { } } }", std::nullopt},
      {"spacing must match", "{ Brimvale={ S = \"1\" } }", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = find_prefs_block(c.text);
    ASSERT_EQ(got.has_value(), c.block.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.block) << c.name;
    }
  }
}

TEST(PrefsStringValue, FindsTheFirstQuotedValue) {
  const struct {
    const char* block;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"Session = \"abc\", Response = \"id:00\"", "Response", "id:00"},
      {"Session = \"abc\", Response = \"id:00\"", "Session", "abc"},
      {"Session = \"\"", "Session", ""},
      {"Session = \"a\", Session = \"b\"", "Session", "a"},
      {"Session=\"abc\"", "Session", std::nullopt},
      {"Session = abc", "Session", std::nullopt},
      {"Session = \"unterminated", "Session", std::nullopt},
      {"Other = \"x\"", "Session", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = prefs_string_value(c.block, c.key);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.block;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.value) << c.block;
    }
  }
}

TEST(DecodeHexText, DecodesUtf8AndRefusesTheRest) {
  const struct {
    const char* hex;
    std::optional<std::string> text;
  } cases[] = {
      {"", ""},
      {"7b7d", "{}"},
      {"7B7D", "{}"},
      {"c3a9", "\xc3\xa9"},
      {"7b7", std::nullopt},         // odd length
      {"7g", std::nullopt},          // not a hex digit
      {" 7b", std::nullopt},         // no separators
      {"0x7b", std::nullopt},
      {"ff", std::nullopt},          // not UTF-8
      {"c3", std::nullopt},          // truncated sequence
      {"eda080", std::nullopt},      // surrogate
      {"00", std::string(1, '\0')},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    const auto got = decode_hex_text(c.hex);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.hex;
    if (got) {
      EXPECT_EQ(*got, *c.text) << c.hex;
    }
  }
}

TEST(FileModifiedTime, ReadsNanosecondsAndGivesZeroForMissingFiles) {
  testing::TempDir dir;
  const auto file = dir.write_file("f", "x");
  testing::set_mtime(file, 1700000000, 123456789);
  EXPECT_EQ(file_modified_time(file), (FileTime{1700000000, 123456789}));
  EXPECT_EQ(file_modified_time(dir / "missing"), (FileTime{0, 0}));
}

TEST(ReadPrefsFile, ReadsOnlyRegularFilesAndNeverBlocks) {
  testing::TempDir dir;
  const auto file = dir.write_file("Fusion.prefs", "text");
  std::filesystem::create_symlink(file, dir / "link.prefs");
  ASSERT_EQ(::mkfifo((dir / "fifo.prefs").c_str(), 0600), 0);
  dir.make_dir("dir.prefs");
  EXPECT_EQ(read_prefs_file(file).value_or("?"), "text");
  EXPECT_EQ(read_prefs_file(dir / "link.prefs").value_or("?"), "text") << "profiles may be links";
  for (const char* name : {"fifo.prefs", "dir.prefs"}) {
    const auto r = read_prefs_file(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "not_regular") << name;
  }
  EXPECT_FALSE(read_prefs_file(dir / "missing.prefs"));
}

}  // namespace
}  // namespace brimvale
