#include "rpc/sanitize_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  std::string expected;
};

TEST(SanitizeFileNameTest, MakesOneSafeComponent) {
  const Case cases[] = {
      {"a/b:c", "a-b-c"},
      {"  two   words  ", "two words"},
      {"...x...", "x"},
      {"a\tb", "a-b"},
      {"", "file"},
      {"...", "file"},
      {"take.wav", "take.wav"},
      {"../../x", "-..-x"},
      {"\\/:*?\"<>|", "---------"},
      {"a\nb\rc\x1f" "d", "a-b-c-d"},
      {"nul\0byte"s, "nul-byte"},
      {"del\x7f", "del\x7f"},
      {". .", "file"},
      {" . a . ", "a"},
      // Unicode white space collapses like spaces; other characters stay.
      {"a\u00a0\u2003\u3000b", "a b"},
      {"x\u0085y", "x y"},
      {"\u200bzero", "\u200bzero"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      // Bytes that do not decode are read as U+FFFD.
      {"a\xff" "b", "a\ufffd" "b"},
      {"\xc3", "\ufffd"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.expected) << c.name;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SanitizeFileNameTest, KeepsTheFirst120ScalarValues) {
  const Case cases[] = {
      {repeat("a", 130), repeat("a", 120)},
      // Two bytes each: 120 characters fit in 255 bytes.
      {repeat("\u00e9", 121), repeat("\u00e9", 120)},
      // The cut comes before the trim: a name cut at a space or dot loses it.
      {repeat("a", 119) + " b", repeat("a", 119)},
      {repeat("a", 119) + ".b", repeat("a", 119)},
      // Collapsing comes before the cut.
      {repeat("a ", 60) + "tail", repeat("a ", 59) + "a"},
      {repeat("a", 118) + "      bc", repeat("a", 118) + " b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.expected) << c.name;
}

// A file name holds at most 255 bytes: 90 CJK characters (270 bytes) or 70
// emoji (280) made every write of such a name fail. The name is cut at a
// character boundary to fit with what the caller adds, and a short
// extension survives the cut.
TEST(SanitizeFileNameTest, CutsNamesToFitAFileNameInBytes) {
  const std::string cjk = "\u5b57";         // 3 bytes
  const std::string emoji = "\U0001F600";   // 4 bytes
  struct Case {
    std::string name;
    std::size_t reserved;
    std::string expected;
  };
  const Case cases[] = {
      {repeat(cjk, 90), 0, repeat(cjk, 85)},
      {repeat(emoji, 70), 0, repeat(emoji, 63)},
      {repeat(emoji, 70), 5, repeat(emoji, 62)},          // with ".json" after it
      {repeat(emoji, 130), 0, repeat(emoji, 63)},         // after the cut to 120 characters
      {repeat(cjk, 90) + ".srt", 0, repeat(cjk, 83) + ".srt"},
      {repeat(emoji, 70) + ".vtt", 21, repeat(emoji, 57) + ".vtt"},
      {repeat("a", 100) + ".srt", 0, repeat("a", 100) + ".srt"},  // fits: unchanged
      {repeat(cjk, 84) + ".srt", 0, repeat(cjk, 83) + ".srt"},     // 256 bytes: one character goes
      {repeat(cjk, 85), 0, repeat(cjk, 85)},                       // exactly 255 bytes
      {repeat(cjk, 84) + " " + repeat(cjk, 10), 0, repeat(cjk, 84)},  // a space left at the cut goes
      {repeat(cjk, 84) + "." + repeat(cjk, 10), 0, repeat(cjk, 84)},  // and a dot
      // An extension too long to keep is cut like the rest.
      {repeat(cjk, 60) + "." + repeat(cjk, 30), 0, repeat(cjk, 60) + "." + repeat(cjk, 24)},
  };
  for (const Case& c : cases) {
    const std::string got = sanitize_file_name(c.name, c.reserved);
    EXPECT_EQ(got, c.expected) << c.name << " reserving " << c.reserved;
    EXPECT_LE(got.size() + c.reserved, kMaxFileNameBytes) << c.name;
  }
}

}  // namespace
}  // namespace brimvale
