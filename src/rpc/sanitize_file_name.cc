#include "rpc/sanitize_file_name.h"

#include <vector>

#include "json/utf8.h"

namespace brimvale {
namespace {

constexpr std::size_t kMaxScalars = 120;
// What a cut name keeps at least, however much the caller reserves.
constexpr std::size_t kMinNameBytes = 16;
// The longest extension (with its dot) a cut keeps.
constexpr std::size_t kMaxExtensionBytes = 16;

bool trimmed(char32_t cp) { return cp == U'.' || cp == U' '; }

std::size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

template <class It>
std::size_t utf8_bytes(It begin, It end) {
  std::size_t n = 0;
  for (It it = begin; it != end; ++it) n += utf8_length(*it);
  return n;
}

// Splits valid UTF-8 into its scalar values.
std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

bool is_replaced(char32_t cp) {
  if (cp <= 0x1F) return true;
  switch (cp) {
    case U'\\': case U'/': case U':': case U'*': case U'?':
    case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string sanitize_file_name(std::string_view name, std::size_t reservedBytes) {
  const std::string text = is_valid_utf8(name) ? std::string(name) : decode_utf8_lossy(name);

  // Steps 1 to 3 in one pass: replace, collapse white space, count.
  std::vector<char32_t> kept;
  bool pending_space = false;
  for (char32_t cp : scalars_of(text)) {
    if (is_replaced(cp)) cp = U'-';
    if (is_white_space(cp)) {
      pending_space = !kept.empty();
      continue;
    }
    if (pending_space) {
      if (kept.size() == kMaxScalars) break;
      kept.push_back(U' ');
      pending_space = false;
    }
    if (kept.size() == kMaxScalars) break;
    kept.push_back(cp);
  }

  // Step 4.
  std::size_t begin = 0, end = kept.size();
  while (begin < end && trimmed(kept[begin])) ++begin;
  while (end > begin && trimmed(kept[end - 1])) --end;
  if (begin == end) return "file";
  std::vector<char32_t> cut(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                            kept.begin() + static_cast<std::ptrdiff_t>(end));

  // A file name holds at most 255 bytes: a longer one is cut at a character
  // boundary, keeping its extension where it has a short one.
  const std::size_t budget = reservedBytes < kMaxFileNameBytes - kMinNameBytes
                                 ? kMaxFileNameBytes - reservedBytes
                                 : kMinNameBytes;
  if (utf8_bytes(cut.begin(), cut.end()) > budget) {
    std::vector<char32_t> extension;
    for (std::size_t dot = cut.size(); dot-- > 1;) {
      if (cut[dot] != U'.') continue;
      const std::size_t bytes = utf8_bytes(cut.begin() + static_cast<std::ptrdiff_t>(dot), cut.end());
      if (bytes <= kMaxExtensionBytes && bytes * 2 <= budget) {
        extension.assign(cut.begin() + static_cast<std::ptrdiff_t>(dot), cut.end());
        cut.resize(dot);
      }
      break;
    }
    const std::size_t room = budget - utf8_bytes(extension.begin(), extension.end());
    std::size_t used = 0, keep = 0;
    while (keep < cut.size() && used + utf8_length(cut[keep]) <= room) used += utf8_length(cut[keep++]);
    cut.resize(keep);
    // The cut may leave a space or a dot at the end of the stem.
    while (!cut.empty() && trimmed(cut.back())) cut.pop_back();
    cut.insert(cut.end(), extension.begin(), extension.end());
    while (!cut.empty() && trimmed(cut.back())) cut.pop_back();
    if (cut.empty()) return "file";
  }

  std::string out;
  out.reserve(cut.size() * 2);
  for (char32_t cp : cut) append_utf8(cp, out);
  return out;
}

}  // namespace brimvale
