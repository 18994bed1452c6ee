/*
 * Checks, repairs, encodes and trims UTF-8 text. Validation, lossy decoding and trimming share one
 * strict decoder, which reports either a sequence's length or, as a negative number, how many
 * bytes to give up on; the first two skip ASCII runs before calling it. No state is kept between
 * calls. Trimming returns a view into the caller's bytes, so those must outlive the result.
 */
#include "json/utf8.h"

#include <cstdint>
#include <cstring>

namespace brimvale {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at p (p < end). On success returns its length and
// sets cp. On failure returns minus the length of the maximal invalid
// subpart (at least 1), which the caller replaces with one U+FFFD.
int decode_one(const unsigned char* p, const unsigned char* end, char32_t& cp) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  // Range allowed for the next continuation byte. Only the second byte is ever narrowed: E0 and F0
  // raise the lower limit to rule out overlong forms, ED lowers the upper one to rule out
  // surrogates, and F4 does so to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80 to BF are stray continuation bytes, C0 and C1 could only start overlong forms, and F5 and
    // above would exceed U+10FFFF.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The count leaves out the byte that failed, so the caller decodes it afresh: E2 82 41 returns
    // -2 and the "A" survives.
    if (p + i >= end) return -i;
    const unsigned char b = p[i];
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

// Length of the leading run of ASCII bytes.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Tests the top bit of eight bytes at once, so byte order does not matter; the byte loop below
    // then finds the exact end.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    p += ascii_prefix(p, static_cast<std::size_t>(end - p));
    if (p == end) break;
    char32_t cp;
    const int n = decode_one(p, end, cp);
    if (n < 0) return false;
    p += n;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  std::string out;
  const auto* copied = p;  // start of the valid run not yet appended
  while (p < end) {
    p += ascii_prefix(p, static_cast<std::size_t>(end - p));
    if (p == end) break;
    char32_t cp;
    const int n = decode_one(p, end, cp);
    if (n > 0) {
      p += n;
      continue;
    }
    // Empty only at the first failure, since a replacement is appended each time. The spare room
    // is a guess: one bad byte grows to three, and the string may still reallocate.
    if (out.empty()) out.reserve(bytes.size() + 8);
    out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(p - copied));
    append_utf8(kReplacement, out);
    p += -n;
    copied = p;
  }
  // Every failure moves `copied` forward by at least one byte, so equality means nothing was
  // replaced.
  if (copied == begin) return std::string(bytes);
  out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(end - copied));
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: E9 >> 6 is 3, and its low six bits are 29.
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

bool is_white_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    char32_t cp;
    const int n = decode_one(p, end, cp);
    if (n < 0 || !is_white_space(cp)) break;
    p += n;
  }
  // From the back: find where the last sequence starts (at most three
  // continuation bytes back) and accept it only if it decodes to exactly
  // the bytes up to the end.
  while (end > p) {
    const auto* start = end - 1;
    while (start > p && end - start < 4 && (*start & 0xC0) == 0x80) --start;
    char32_t cp;
    const int n = decode_one(start, end, cp);
    // For 78 20 80, `start` steps back to the 20, which decodes to one byte and falls short of
    // `end`, so the space stays.
    if (n < 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

}  // namespace brimvale
