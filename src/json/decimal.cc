#include "json/decimal.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/ascii.h"

namespace brimvale {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }


// The decimal order of a grammar-checked, nonzero number: positive when its
// magnitude is at least 1, negative or zero below. Only its sign matters:
// it tells overflow from underflow.
bool magnitude_at_least_one(std::string_view digits) noexcept {
  std::size_t i = 0;
  std::int64_t order = 0;
  bool found = false;
  std::int64_t before_point = 0;
  for (; i < digits.size() && is_digit(digits[i]); ++i) {
    if (!found && digits[i] != '0') {
      found = true;
      before_point = 0;
    }
    if (found) ++before_point;
  }
  if (found) order = before_point;
  if (i < digits.size() && digits[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
      if (!found) {
        if (digits[i] != '0') {
          found = true;
          order = -zeros;
        } else {
          ++zeros;
        }
      }
    }
  }
  if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
    std::int64_t exp = 0;
    for (; i < digits.size(); ++i) {
      if (exp < (std::int64_t{1} << 40)) exp = exp * 10 + (digits[i] - '0');
    }
    order += neg ? -exp : exp;
  }
  return order > 0;
}

// Whether `text` (sign already removed) is digits [. digits] or . digits,
// then an optional exponent, and nothing else.
bool is_decimal_form(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++int_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

constexpr bool is_number_char(char c) noexcept {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Eight ASCII digits in one little-endian word: test and value.
constexpr bool is_eight_digits(std::uint64_t w) noexcept {
  return (((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
          0x3333333333333333);
}
constexpr std::uint32_t eight_digits_value(std::uint64_t w) noexcept {
  w -= 0x3030303030303030;
  w = (w * 10) + (w >> 8);
  w = (((w & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((w >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<std::uint32_t>(w);
}

// Significant digits gathered from a run: the first 19 (all that fit in 64
// bits) in `value`, how many there were in `count`.
struct Digits {
  std::uint64_t value = 0;
  int count = 0;
};

// Reads the digits at p into `d`, eight at a time while they fit.
[[gnu::always_inline]] inline const char* read_digits(const char* p, const char* end, Digits& digits) noexcept {
  std::uint64_t value = digits.value;
  int count = digits.count;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8 && count <= 11) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!is_eight_digits(w)) break;
      value = value * 100000000 + eight_digits_value(w);
      count += 8;
      p += 8;
    }
  }
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) break;
    if (count < 19) value = value * 10 + d;
    ++count;
  }
  digits = {value, count};
  return p;
}

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// 2^e for a normal double's range.
double power_of_two(int e) noexcept { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52); }

// The double nearest to (q + f) * 2^e2, where q has its top bit set and f,
// a fraction in [0, 1), is nonzero exactly when `sticky`; ties go to even.
// The result must be a normal double.
double round_to_double(std::uint64_t q, bool sticky, int e2) noexcept {
  std::uint64_t mantissa = q >> 11;
  const std::uint64_t low = q & 0x7FF;
  if (low > 0x400 || (low == 0x400 && (sticky || (mantissa & 1)))) ++mantissa;  // 2^53 stays exact
  return static_cast<double>(mantissa) * power_of_two(e2 + 11);
}

int bit_length(std::uint64_t v) noexcept { return 64 - std::countl_zero(v); }

// m * 10^e correctly rounded, for m < 2^64 and |e| <= 19, or for
// m <= 2^53 and |e| <= 22; nothing outside those ranges.
std::optional<double> exact_decimal(std::uint64_t m, int e) noexcept {
  if (m == 0) return 0.0;
  if (m <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
    // Both operands are exact, so the one operation rounds correctly.
    const double v = static_cast<double>(m);
    return e >= 0 ? v * kExactPowersOfTen[e] : v / kExactPowersOfTen[-e];
  }
  if (e < -19 || e > 19) return std::nullopt;
  if (e >= 0) {
    // The exact product fits in 128 bits; keep its top 64 and whether
    // anything below them is set.
    unsigned __int128 n = static_cast<unsigned __int128>(m) * kPowersOfTen[static_cast<std::size_t>(e)];
    const int hi_zeros = (n >> 64) ? std::countl_zero(static_cast<std::uint64_t>(n >> 64))
                                   : 64 + std::countl_zero(static_cast<std::uint64_t>(n));
    n <<= hi_zeros;
    return round_to_double(static_cast<std::uint64_t>(n >> 64), static_cast<std::uint64_t>(n) != 0, 64 - hi_zeros);
  }
  // m / 10^k: scale m by 2^s so that the quotient has exactly 64 bits; the
  // remainder says whether anything was cut off.
  using u128 = unsigned __int128;
  const std::uint64_t d = kPowersOfTen[static_cast<std::size_t>(-e)];
  int s = 63 + bit_length(d) - bit_length(m);
  if ((static_cast<u128>(m) << s) < (static_cast<u128>(d) << 63)) ++s;
  const u128 n = static_cast<u128>(m) << s;
  const u128 q = n / d;
  const bool sticky = n != q * d;
  return round_to_double(static_cast<std::uint64_t>(q), sticky, -s);
}

}  // namespace

NumberRun read_number_run(const char* p, const char* end) noexcept {
  const char* start = p;
  const bool negative = p != end && *p == '-';
  if (negative || (p != end && *p == '+')) ++p;
  // The value is digits * 10^exponent, which is exact while there are at
  // most 19 significant digits; leading zeros are not significant.
  Digits d;
  const char* int_start = p;
  while (p != end && *p == '0') ++p;
  p = read_digits(p, end, d);
  bool any_digit = p != int_start;
  std::int64_t exponent = 0;
  if (p != end && *p == '.') {
    ++p;
    const char* frac_start = p;
    if (d.count == 0)
      while (p != end && *p == '0') ++p;
    p = read_digits(p, end, d);
    exponent = -(p - frac_start);
    any_digit = any_digit || p != frac_start;
  }
  bool plain = any_digit;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* exp_start = p;
    std::int64_t e = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (e < 100000) {
        e = e * 10 + (*p - '0');
      } else {
        // The exponent is no longer exact, and the shift of the point
        // could still bring a wrong sum into the range read here: leave
        // the text to the full conversion.
        plain = false;
      }
    }
    if (p == exp_start) plain = false;
    exponent += exp_negative ? -e : e;
  }
  if (p != end && is_number_char(*p)) {
    plain = false;
    while (p != end && is_number_char(*p)) ++p;
  }
  if (plain && d.count <= 19 && exponent >= -22 && exponent <= 22) {
    if (const auto v = exact_decimal(d.value, static_cast<int>(exponent))) return {p, negative ? -*v : *v};
  }
  return {p, parse_decimal(std::string_view(start, static_cast<std::size_t>(p - start)))};
}

std::optional<double> parse_decimal(std::string_view text) noexcept {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (!body.empty() && !is_digit(body[0]) && body[0] != '.') {
    if (equal_ignoring_ascii_case(body, "inf") || equal_ignoring_ascii_case(body, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equal_ignoring_ascii_case(body, "nan"))
      return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  if (!is_decimal_form(body)) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    value = magnitude_at_least_one(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::size_t format_number(double x, char* buf) noexcept {
  char* out = buf;
  if (!std::isfinite(x)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (std::fabs(x) < 1e15 && std::trunc(x) == x) {
    return static_cast<std::size_t>(std::to_chars(out, out + 24, static_cast<std::int64_t>(x)).ptr - out);
  }
  const double magnitude = std::fabs(x);
  char sci[32];
  std::to_chars_result r;
  if (magnitude >= 1e-4 && magnitude < 1e15) {
    // Here the shortest form is usually already positional, and its digits
    // are the shortest round-trip digits (below 2^53 the integer part is
    // exact); only when it chose an exponent is it laid out below.
    r = std::to_chars(out, out + 32, x);
    if (std::memchr(out, 'e', static_cast<std::size_t>(r.ptr - out)) == nullptr)
      return static_cast<std::size_t>(r.ptr - buf);
    std::memcpy(sci, out, static_cast<std::size_t>(r.ptr - out));
    r.ptr = sci + (r.ptr - out);
  } else {
    r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  }
  // Shortest round-trip digits from the scientific form d[.ddd]e±XX, laid
  // out with the point placed by hand.
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  int count = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exp = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  const int point = exp + 1;  // digits before the point
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    out += count;
  } else if (point >= count) {
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    out += count;
    std::memset(out, '0', static_cast<std::size_t>(point - count));
    out += point - count;
  } else {
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
    out += count - point;
  }
  return static_cast<std::size_t>(out - buf);
}

void write_number(double x, std::string& out) {
  char buf[kMaxNumberTextSize];
  out.append(buf, format_number(x, buf));
}

}  // namespace brimvale
