#include "json/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace brimvale {
namespace {

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ParseDecimal, AcceptsExactlyTheGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* text;
    double value;
  };
  const Case accepted[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+0", 0.0},
      {"12.5", 12.5},
      {"+12.5", 12.5},
      {"-12.5", -12.5},
      {"007", 7.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"+.5e1", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1e-3", 0.001},
      {"1.e2", 100.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e309", inf},
      {"-1e309", -inf},
      {"1.7976931348623159e308", inf},
      {"99999999999999999999e99999999999999999999", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000001e-350", 0.0},
      {"2.4703282292062327e-324", 0.0},
      {"1000e-327", 0.0},
      {"0e999999999999", 0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"iNfInItY", inf},
      {"nan", nan},
      {"NaN", nan},
      {"-nan", -nan},
  };
  for (const auto& c : accepted) {
    const auto v = parse_decimal(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_TRUE(same_double(*v, c.value)) << c.text << " gave " << *v;
  }
  const char* refused[] = {
      "",      " 1",   "1 ",       "\t1",  "1\n",     "\xc2\xa0" "1", "+",     "-",    ".",   "+.",
      "e5",    "1e",   "1e+",      "1e-",  "1.2.3",   "1e5e5",        "1-2",   "--1",  "+-1", "0x10",
      "0x1p3", "1,5",  "1_000",    "nan(1)", "infin", "infinityy",    "in",    "- 1",  "1e5.", "1.5e",
      "1f",    "1d",   "١",        "１",   "+inf ",   "e",            "NaN0",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_decimal(text)) << "'" << text << "'";
}

TEST(ParseDecimal, NulInsideTheTextIsRefused) {
  EXPECT_FALSE(parse_decimal(std::string_view("1\0", 2)));
  EXPECT_FALSE(parse_decimal(std::string_view("\0" "1", 2)));
}

}  // namespace
}  // namespace brimvale
