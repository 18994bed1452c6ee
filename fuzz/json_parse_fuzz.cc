// Any input either fails with one of the parser's fixed messages, or parses
// to a value whose written text parses back to an equal value and is
// written identically again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_text.h"
#include "json/json_value.h"
#include "json/utf8.h"

namespace {

using brimvale::JsonValue;

// Aborting is what makes the fuzzer record the input as a failure. The detail is printed with an
// explicit length because a string_view need not end in NUL.
[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Accepts a plain decimal offset from 0 up to and including size, since an error can lie just past
// the last byte. With size 12, "12" builds n as 1, then 12, and passes; "13" is too large and
// "012" has a leading zero.
bool is_offset(std::string_view digits, std::size_t size) {
  if (digits.empty() || digits.size() > 20 || (digits[0] == '0' && digits.size() > 1)) return false;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n <= size;
}

// The run must be quoted from the input itself and use only characters a number can hold. Whether
// it really is malformed is not checked here.
bool is_number_run(std::string_view run, std::string_view input) {
  if (run.empty() || input.find(run) == std::string_view::npos) return false;
  for (char c : run)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
  return true;
}

bool is_listed_message(std::string_view m, std::string_view input) {
  for (std::string_view fixed : {"too deep", "expected string", "expected :", "expected , or }", "expected , or ]",
                                 "unterminated string", "bad escape", "short escape", "invalid utf-8",
                                 "too large"})
    if (m == fixed) return true;
  for (std::string_view prefix : {"unexpected input at ", "trailing data at "})
    if (m.starts_with(prefix)) return is_offset(m.substr(prefix.size()), input.size());
  // 11 is the length of "bad number ", so the rest is the quoted run.
  if (m.starts_with("bad number ")) return is_number_run(m.substr(11), input);
  return false;
}

// Equality as the writer sees values: a number that is not finite is
// written as null.
bool equal_as_written(const JsonValue& a, const JsonValue& b) {
  // x - x is 0 for a finite number but NaN for an infinity or NaN, and NaN never equals 0. This
  // has to come before the kind comparison, which would reject a number paired with null.
  if (const auto x = a.as_number(); x && !(*x - *x == 0)) return b.is_null();
  if (a.kind() != b.kind()) return false;
  if (const auto* xs = a.as_array()) {
    const auto* ys = b.as_array();
    if (xs->size() != ys->size()) return false;
    for (std::size_t i = 0; i < xs->size(); ++i)
      if (!equal_as_written((*xs)[i], (*ys)[i])) return false;
    return true;
  }
  if (const auto* xs = a.as_object()) {
    const auto* ys = b.as_object();
    if (xs->size() != ys->size()) return false;
    // Members are paired by position, which works because check_strings_valid has already required
    // the parsed keys to be in ascending order.
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if ((*xs)[i].first != (*ys)[i].first) return false;
      if (!equal_as_written((*xs)[i].second, (*ys)[i].second)) return false;
    }
    return true;
  }
  return a == b;
}

void check_strings_valid(const JsonValue& v) {
  if (const auto t = v.as_text(); t && !brimvale::is_valid_utf8(*t)) fault("string not valid UTF-8", *t);
  if (const auto* xs = v.as_array())
    for (const auto& x : *xs) check_strings_valid(x);
  if (const auto* xs = v.as_object()) {
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!brimvale::is_valid_utf8((*xs)[i].first)) fault("key not valid UTF-8", (*xs)[i].first);
      // The comparison is strict, so a repeated key faults as well as a misplaced one.
      if (i > 0 && !((*xs)[i - 1].first < (*xs)[i].first)) fault("keys out of order", (*xs)[i].first);
      check_strings_valid((*xs)[i].second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The lossy decoder always yields valid text and keeps valid text as is.
  const std::string decoded = brimvale::decode_utf8_lossy(input);
  if (!brimvale::is_valid_utf8(decoded)) fault("lossy decoding is not valid UTF-8", decoded);
  if (brimvale::is_valid_utf8(input) && decoded != input) fault("lossy decoding changed valid text", input);

  const auto parsed = brimvale::parse_json(input);
  if (!parsed) {
    // Rejecting the input is a normal result; only a message outside the fixed set is a failure.
    if (!is_listed_message(parsed.error(), input)) fault("unlisted message", parsed.error());
    return 0;
  }
  // Runs before writing, so a bad string or key order is reported as such and not as a round-trip
  // mismatch.
  check_strings_valid(*parsed);
  const std::string text = brimvale::to_json_text(*parsed);
  const auto again = brimvale::parse_json(text);
  if (!again) fault("written text does not parse", again.error());
  if (!equal_as_written(*parsed, *again)) fault("value changed on the round trip", text);
  // Compares the bytes written, so a change in number format or escaping counts even when the
  // values are equal.
  if (brimvale::to_json_text(*again) != text) fault("second writing differs", text);
  return 0;
}
