// UTF-8 helpers shared by the whole helper: lossy decoding (request bodies,
// child output, paths) and the Unicode White_Space property.
#pragma once

#include <string>
#include <string_view>

namespace brimvale {

// True when `bytes` is valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one
// U+FFFD. Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends code point `cp` as UTF-8 (cp must be a scalar value).
void append_utf8(char32_t cp, std::string& out);

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp) noexcept;

// Removes leading and trailing White_Space characters from UTF-8 text
// (bytes that do not decode are not white space and stop the trim).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace brimvale
