// Any bytes given as a name give one safe file name component: valid UTF-8,
// no separator, no NUL or control character, not "." or "..", no leading or
// trailing dot or space, at most 120 characters, and sanitizing it again
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/utf8.h"
#include "rpc/sanitize_file_name.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view name) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string name = brimvale::sanitize_file_name(input);
  if (name.empty()) fault("empty name", input);
  if (!brimvale::is_valid_utf8(name)) fault("invalid UTF-8", name);
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\') fault("separator or control character", name);
  }
  if (name == "." || name == "..") fault("dot name", name);
  for (char edge : {name.front(), name.back()}) {
    if (edge == '.' || edge == ' ') fault("dot or space at an edge", name);
  }
  if (scalar_count(name) > 120) fault("longer than 120 characters", name);
  if (brimvale::sanitize_file_name(name) != name) fault("not stable", name);
  return 0;
}
