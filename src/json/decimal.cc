#include "json/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace brimvale {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != word[i]) return false;
  return true;
}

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

}  // namespace

std::optional<double> parse_decimal(std::string_view text) noexcept {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (!body.empty() && !is_digit(body[0]) && body[0] != '.') {
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(body, "nan"))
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
