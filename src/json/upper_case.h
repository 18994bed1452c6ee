// Full Unicode upper-casing of a UTF-8 text, as used for request methods.
#pragma once

#include <string>
#include <string_view>

namespace brimvale {

// Every scalar value replaced by its full, unconditional upper-case mapping
// (so "ß" becomes "SS" and "ŉ" becomes "ʼN"); scalar values without one are
// kept. Text that is not valid UTF-8 has only its ASCII letters mapped and
// every other byte kept.
std::string upper_case_utf8(std::string_view text);

}  // namespace brimvale
