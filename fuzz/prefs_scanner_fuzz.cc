// The preference-block scanner over an arbitrary preference file: finding
// the block, looking up its values and decoding their hex text, as the
// bridge does with a file anyone with write access to the profile could
// have shaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/prefs_scanner.h"
#include "json/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return std::less_equal<const char*>{}(whole.data(), part.data()) &&
         std::less_equal<const char*>{}(part.data() + part.size(), whole.data() + whole.size());
}

void check_hex(std::string_view hex) {
  auto decoded = brimvale::decode_hex_text(hex);
  if (!decoded) return;
  check(decoded->size() * 2 == hex.size());
  check(brimvale::is_valid_utf8(*decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_hex(text);
  auto block = brimvale::find_prefs_block(text);
  if (!block) return 0;
  check(inside(*block, text));
  for (std::string_view key : {"Session", "Response", ""}) {
    auto value = brimvale::prefs_string_value(*block, key);
    if (!value) continue;
    check(inside(*value, *block));
    check(value->find('"') == std::string_view::npos);
    check_hex(*value);
    // A response is "<id>:<hex>".
    std::size_t colon = value->find(':');
    if (colon != std::string_view::npos) check_hex(value->substr(colon + 1));
  }
  return 0;
}
