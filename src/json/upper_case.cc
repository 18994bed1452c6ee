#include "json/upper_case.h"

#include <algorithm>
#include <cstdint>

#include "json/utf8.h"
#include "platform/ascii.h"

namespace brimvale {
namespace {

// Sources first, first + stride, ... last each map to source + delta.
struct UpperRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;  // 1 or 2
  std::int32_t delta;
};

struct UpperExpansion {
  char32_t from;
  char32_t to[3];  // unused places are 0
};

#include "json/upper_case_table.inc"

// Decodes one scalar value of valid UTF-8 at `text[i]` and advances `i`.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const int length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(length);
  return cp;
}

void append_upper(char32_t cp, std::string& out) {
  // The last run that starts at or before `cp`; runs do not overlap.
  const auto* run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                     [](char32_t c, const UpperRun& r) { return c < r.first; });
  if (run != std::begin(kUpperRuns)) {
    --run;
    if (cp <= run->last && (cp - run->first) % run->stride == 0) {
      append_utf8(static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta), out);
      return;
    }
  }
  const auto* multi = std::lower_bound(std::begin(kUpperMulti), std::end(kUpperMulti), cp,
                                       [](const UpperExpansion& m, char32_t c) { return m.from < c; });
  if (multi != std::end(kUpperMulti) && multi->from == cp) {
    for (char32_t to : multi->to) {
      if (to != 0) append_utf8(to, out);
    }
    return;
  }
  append_utf8(cp, out);
}

}  // namespace

std::string upper_case_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!is_valid_utf8(text)) {
    for (char c : text) out += ascii_upper(c);
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // The common case, and the whole of every ordinary method name.
      out += ascii_upper(static_cast<char>(b));
      ++i;
      continue;
    }
    append_upper(next_scalar(text, i), out);
  }
  return out;
}

}  // namespace brimvale
