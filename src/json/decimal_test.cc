#include "json/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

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

// The one-pass reader must agree bit for bit with parse_decimal (an
// independent, correctly rounded conversion) and stop where the run of
// number bytes ends.
void expect_run_agrees(const std::string& text, std::size_t run_length) {
  const NumberRun run = read_number_run(text.data(), text.data() + text.size());
  ASSERT_EQ(static_cast<std::size_t>(run.end - text.data()), run_length) << text;
  const auto expected = parse_decimal(std::string_view(text).substr(0, run_length));
  ASSERT_EQ(run.value.has_value(), expected.has_value()) << text;
  if (expected) {
    EXPECT_TRUE(same_double(*run.value, *expected)) << text << " gave " << *run.value;
  }
}

TEST(ReadNumberRun, EndsAtTheRunAndAgreesWithParseDecimal) {
  struct Case {
    const char* text;
    std::size_t run;
  };
  const Case cases[] = {
      {"0", 1}, {"-0", 2}, {"007", 3}, {"1.", 2}, {"-.5", 3}, {"1.e2", 4}, {"1e", 2}, {"1e+", 3}, {"-", 1},
      {"1-2", 3}, {"1.2.3", 5}, {"1e5e5", 5}, {"12,", 2}, {"3]", 1}, {"4.5}", 3}, {"1x", 1}, {"-e", 2},
      {"0.000000000000000000000000000001", 32}, {"123456789012345678901234567890", 30},
      {"1234567890123456789", 19}, {"12345678901234567890", 20}, {"0.1234567890123456789", 21},
      {"00000000000000000000001.5", 25}, {"1e22", 4}, {"1e23", 4}, {"9007199254740993", 16},
      {"9007199254740993.0", 18}, {"900719925474099300e-2", 21}, {"9007199254740995", 16},
      {"18446744073709551615", 20}, {"9999999999999999999", 19}, {"9999999999999999999e19", 22},
      {"1e-19", 5}, {"1e-400", 6}, {"1e400", 5}, {"5e-324", 6}, {"0e0", 3}, {"-0.0e-5", 7},
      {"23.976023976023978", 18}, {"0.30000000000000004", 19}, {"1.7976931348623157e308", 22},
  };
  for (const auto& c : cases) expect_run_agrees(c.text, c.run);
}

TEST(ReadNumberRun, RandomNumbersAndTiesAgreeWithParseDecimal) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // 1 to 20 significant digits, a point anywhere (or none), sometimes
    // leading zeros, sometimes an exponent.
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string all = rng() % 4 ? "" : "000";
    for (int k = 0; k < digits; ++k) all += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
    const std::size_t point = rng() % 3 ? rng() % (all.size() + 1) : all.size() + 1;
    std::string text = rng() % 2 ? "-" : "";
    if (point > all.size())
      text += all;
    else
      text += (point == 0 ? "0" : all.substr(0, point)) + "." + all.substr(point);
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    expect_run_agrees(text, text.size());
  }
  for (int i = 0; i < 40000; ++i) {
    // 19 digits divided by a power of ten: about one in 2048 lands exactly
    // on a halfway pattern in its first 64 bits and only the remainder of
    // the division decides.
    const std::uint64_t m = 1000000000000000000 + rng() % 9000000000000000000;
    const std::string text = std::to_string(m) + "e-" + std::to_string(1 + rng() % 19);
    expect_run_agrees(text, text.size());
  }
  for (int i = 0; i < 5000; ++i) {
    // Integers exactly halfway between two doubles, written plainly and
    // with a fraction that the reader has to divide away.
    std::uint64_t n = (rng() >> (rng() % 10)) | (std::uint64_t{1} << 53);
    const int cut = 64 - std::countl_zero(n) - 53;
    n = ((n >> cut) << cut) | (std::uint64_t{1} << (cut - 1));
    expect_run_agrees(std::to_string(n), std::to_string(n).size());
    expect_run_agrees(std::to_string(n) + ".0", std::to_string(n).size() + 2);
    expect_run_agrees(std::to_string(n) + "00e-2", std::to_string(n).size() + 5);
    expect_run_agrees(std::to_string(n - 1), std::to_string(n - 1).size());
    expect_run_agrees(std::to_string(n + 1) + "e3", std::to_string(n + 1).size() + 2);
    // Just above a tie: an odd integer in [2^53, 10^16) lies halfway
    // between two doubles and still has room for three more digits.
    const std::uint64_t span = 10000000000000000 - (std::uint64_t{1} << 53);
    const std::uint64_t small = ((std::uint64_t{1} << 53) + rng() % span) | 1;
    expect_run_agrees(std::to_string(small) + ".001", std::to_string(small).size() + 4);
  }
}

// Texts whose exponent has more digits than the fast reading keeps, with a
// point shifted so far that the kept part of the exponent and the shift
// would sum into the range read exactly. The C library's strtod (in the C
// locale, on texts it reads the same way) is the reference.
TEST(ReadNumberRun, LongExponentsWithAShiftedPointAgreeWithStrtod) {
  const std::string zeros_99977(99977, '0');
  const std::string zeros_99999(99999, '0');
  const std::string zeros_999994(999994, '0');
  const std::string ones_100000(100000, '1');
  const std::string cases[] = {
      "0." + zeros_99977 + "1e1000000",   // was read as 1e22
      "-0." + zeros_99977 + "1e1000000",
      "0." + zeros_99977 + "1e1000005",
      "0." + zeros_99977 + "1e0001000000",
      "0." + zeros_99977 + "1e100000",    // the exponent itself still exact
      "0." + zeros_99977 + "123e1000000",
      "0." + zeros_99999 + "1e100001",
      "0." + zeros_99999 + "1e-1000000",
      "0." + zeros_999994 + "1e1000000",  // 1e5 after all
      "0." + zeros_999994 + "15e1000000",
      "1" + zeros_99977 + "e-1000000",
      "1" + zeros_99977 + "e-100000",
      "0." + ones_100000 + "e100022",
      "1e1000000",
      "1e-1000000",
      "1.5E+99999999999999999999",
  };
  for (const std::string& text : cases) {
    const NumberRun run = read_number_run(text.data(), text.data() + text.size());
    ASSERT_EQ(run.end, text.data() + text.size()) << text.substr(0, 40);
    ASSERT_TRUE(run.value) << text.substr(0, 40);
    const double expected = std::strtod(text.c_str(), nullptr);
    EXPECT_TRUE(same_double(*run.value, expected))
        << text.size() << " bytes: " << text.substr(0, 12) << "..." << text.substr(text.size() - 12) << " gave "
        << *run.value << ", strtod " << expected;
    const auto whole = parse_decimal(text);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(same_double(*whole, expected)) << text.substr(text.size() - 12);
  }
}

}  // namespace
}  // namespace brimvale
