#include "json/upper_case.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(UpperCaseTest, MapsEveryScalarValueByItsFullMapping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"patch", "PATCH"},
      {"Get-x_1 ~", "GET-X_1 ~"},
      {"", ""},
      {"pr\u00fcf", "PR\u00dcF"},
      // One scalar value can become two or three.
      {"stra\u00dfe", "STRASSE"},
      {"\u0149", "\u02bcN"},
      {"\u0390", "\u0399\u0308\u0301"},
      {"\ufb03", "FFI"},
      // Title case and the final sigma map to plain capitals.
      {"\u01c5", "\u01c4"},
      {"\u03c2\u03c3", "\u03a3\u03a3"},
      // Four-byte sequences, and characters without a mapping.
      {"\U00010428", "\U00010400"},
      {"\u00c4\u4e2d\U0001F600", "\u00c4\u4e2d\U0001F600"},
      // Bytes that do not decode are kept; only ASCII letters change then.
      {"ab\xff\xc3", "AB\xff\xc3"},
  };
  for (const Case& c : cases) EXPECT_EQ(upper_case_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brimvale
