// The one way a name chosen by the panel becomes a file name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale {

// The most bytes a file name may hold on the file systems the helper
// writes to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Makes a single path component from `name`:
//   1. each of \ / : * ? " < > | and each control character U+0000-U+001F
//      becomes "-" (DEL and every non-ASCII character are kept);
//   2. runs of Unicode white space collapse to one space, leading and
//      trailing white space goes;
//   3. at most the first 120 characters (scalar values, not bytes) are kept;
//   4. leading and trailing "." and spaces are removed;
//   5. an empty result becomes "file".
// A result longer than 255 - `reservedBytes` bytes (the room the caller
// needs for its own prefix or suffix, such as ".json") is then cut at a
// character boundary to fit, keeping an extension of at most 16 bytes
// ("a…b.srt" stays a ".srt" file) and trimming "." and spaces left at the
// cut; a name that fits is never changed by this. At least 16 bytes are
// always allowed.
// The result never holds a separator and is never "." or "..". Bytes that
// are not valid UTF-8 are read as U+FFFD first.
std::string sanitize_file_name(std::string_view name, std::size_t reservedBytes = 0);

}  // namespace brimvale
