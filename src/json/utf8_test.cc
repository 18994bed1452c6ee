/*
 * Tests the UTF-8 helpers against tables of raw byte strings and code points, chosen mostly at the
 * edges of valid ranges. The decoding table serves validation as well, because input is valid
 * exactly when lossy decoding leaves it unchanged.
 */
#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

// U+FFFD spelled out as bytes, so the expected texts do not depend on append_utf8.
const std::string kFffd = "\xef\xbf\xbd";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // F0 9F 98 is a good start cut short and yields one replacement. In E0 80 80 the second byte is
  // already out of range, so E0 fails alone and each 80 is then a stray: three replacements.
  // Literals are split where a following hex digit would be read as part of the escape.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xf0\x9f\x98", fffd(1)},
      {"\xf0\x9f\x98x", fffd(1) + "x"},
      {"\xed\xa0\x80", fffd(3)},
      {"\xe0\x80\x80", fffd(3)},
      {"\xc0\xaf", fffd(2)},
      {"\xc1\xbf", fffd(2)},
      {"\xf4\x90\x80\x80", fffd(4)},
      {"\xf5\x80", fffd(2)},
      {"\xe2\x82" "A", fffd(1) + "A"},
      {"\x80", fffd(1)},
      {"\x80\x80\x80", fffd(3)},
      {"\xff\xfe", fffd(2)},
      {"a\xc3", "a" + fffd(1)},
      {"\xc3\xc3\xa9", fffd(1) + "\xc3\xa9"},
      {"\xe2\x82\xe2\x82\xac", fffd(1) + "\xe2\x82\xac"},
      {"\xf0\x80\x80\x80", fffd(4)},
      {"\xf0\x90\x80", fffd(1)},
      {"0123456789\xff" "0123456789", "0123456789" + fffd(1) + "0123456789"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
    // Repaired text must itself pass validation, whatever the input was.
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input))) << c.input;
  }
}

TEST(Utf8, AppendEncodesEachLength) {
  std::string out;
  // Both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000, plus the lowest
  // and highest code points.
  for (char32_t cp : {U'\0', U'A', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'})
    append_utf8(cp, out);
  // The explicit length keeps the leading NUL from ending the literal: three single bytes, then
  // two sequences each of two, three and four bytes make 21.
  EXPECT_EQ(out, std::string("\0A\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 21));
  EXPECT_TRUE(is_valid_utf8(out));
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Mostly direct neighbours of the accepted values, to catch a range that is off by one; U+180E
  // and U+FEFF also lack the property.
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                             0x200B, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t cp : others) EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Utf8, TrimRemovesWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Where everything is white space, the pass from the front consumes it all and the pass from the
  // back has nothing left to do.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},
      {"\xe3\x80\x80\xe2\x80\xafx\xe2\x80\xa8\xc2\x85", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {" \xff ", "\xff"},                  // an undecodable byte stops the trim
      {" \xa0", "\xa0"},                   // a lone continuation byte is not U+00A0
      {"x\xe2\x80", "x\xe2\x80"},          // truncated sequence at the end
      {"\x80\xc2\xa0", "\x80"},            // valid white space after a stray byte goes
      {"\xc2\xa0", ""},
      {"\xe2\x80\xa8", ""},
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace brimvale
