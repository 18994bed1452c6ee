#include "rpc/sanitize_file_name.h"

#include <vector>

#include "json/utf8.h"

namespace brimvale {
namespace {

constexpr std::size_t kMaxScalars = 120;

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

std::string sanitize_file_name(std::string_view name) {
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
  auto trimmed = [](char32_t cp) { return cp == U'.' || cp == U' '; };
  while (begin < end && trimmed(kept[begin])) ++begin;
  while (end > begin && trimmed(kept[end - 1])) --end;
  if (begin == end) return "file";

  std::string out;
  out.reserve((end - begin) * 2);
  for (std::size_t i = begin; i < end; ++i) append_utf8(kept[i], out);
  return out;
}

}  // namespace brimvale
