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
      // Four bytes each, still 120 characters.
      {repeat("\U0001F600", 130), repeat("\U0001F600", 120)},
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

}  // namespace
}  // namespace brimvale
