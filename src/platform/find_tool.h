// Finding a tool program (curl, ffmpeg) on the search path.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.h"

namespace brimvale {

// Searches each entry of PATH in order (split at ":"), then the three
// fallback directories in the order given, for `name`; the first candidate
// that exists and is a regular file (following links) is the answer.
// Execute permission is not checked: starting the program reports that.
// When PATH is not set only the fallbacks are tried. A relative or empty
// PATH entry (empty means the current directory) is made absolute against
// the current directory at the time of the lookup, so the answer is always
// an absolute path. A name that is empty, ".", "..", or holds "/" or a NUL
// byte finds nothing.
std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               const std::array<std::string_view, 3>& fallbacks,
                                               const EnvLookup& env = process_env());

// Finds a program the way a shell starts one by name: the first PATH entry
// holding an executable regular file of that name ("/bin:/usr/bin" when PATH
// is not set), made absolute as in find_tool.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const EnvLookup& env = process_env());

}  // namespace brimvale
