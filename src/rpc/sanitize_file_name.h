// The one way a name chosen by the panel becomes a file name.
#pragma once

#include <string>
#include <string_view>

namespace brimvale {

// Makes a single path component from `name`:
//   1. each of \ / : * ? " < > | and each control character U+0000-U+001F
//      becomes "-" (DEL and every non-ASCII character are kept);
//   2. runs of Unicode white space collapse to one space, leading and
//      trailing white space goes;
//   3. at most the first 120 characters (scalar values, not bytes) are kept;
//   4. leading and trailing "." and spaces are removed;
//   5. an empty result becomes "file".
// The result never holds a separator and is never "." or "..". Bytes that
// are not valid UTF-8 are read as U+FFFD first.
std::string sanitize_file_name(std::string_view name);

}  // namespace brimvale
