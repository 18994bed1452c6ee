// sanitize_file_name on arbitrary bytes: whatever the panel sends, the
// result is one harmless path component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/utf8.h"
#include "rpc/sanitize_file_name.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name = brimvale::sanitize_file_name(input);
  check(!name.empty());
  check(name != "." && name != "..");
  check(brimvale::is_valid_utf8(name));
  check(scalar_count(name) <= 120);
  for (unsigned char c : name) check(c >= 0x20 && std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos);
  check(name.front() != '.' && name.front() != ' ' && name.back() != '.' && name.back() != ' ');
  check(name.find("  ") == std::string::npos);
  return 0;
}
