// The readers of Fusion's preference file and the request writer's long
// bracket, on any bytes. The first byte picks the function; the rest is its
// input.
//  - find_prefs_block: a block found lies right after the first
//    "Brimvale = {", is followed by "}", and holds its braces balanced
//    outside strings.
//  - decode_hex_text: a text decoded is valid UTF-8 of half the length and
//    encodes back to the same digits.
//  - long_bracket_string: the closing bracket first occurs at its end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/bridge_request.h"
#include "bridge/prefs_scanner.h"
#include "json/utf8.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_block(std::string_view text) {
  const auto block = brimvale::find_prefs_block(text);
  if (!block) return;
  const std::size_t open = text.find("Brimvale = {");
  if (open == std::string_view::npos) fault("block without its opening");
  const std::size_t start = open + 12;
  if (block->data() != text.data() + start) fault("block does not start after the opening");
  const std::size_t end = start + block->size();
  if (end >= text.size() || text[end] != '}') fault("block not followed by its closing brace");
  long depth = 0;
  bool in_string = false;
  for (char c : *block) {
    if (c == '"') in_string = !in_string;
    else if (!in_string && c == '{') ++depth;
    else if (!in_string && c == '}' && --depth < 0) fault("block closes early");
  }
  if (depth != 0 || in_string) fault("block not balanced");
  (void)brimvale::prefs_string_value(*block, "Response");
}

void check_hex(std::string_view hex) {
  const auto text = brimvale::decode_hex_text(hex);
  if (!text) return;
  if (!brimvale::is_valid_utf8(*text)) fault("decoded text is not UTF-8");
  if (text->size() * 2 != hex.size()) fault("decoded length");
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text->size(); ++i) {
    const auto b = static_cast<unsigned char>((*text)[i]);
    const char hi = static_cast<char>(hex[2 * i] | 0x20), lo = static_cast<char>(hex[2 * i + 1] | 0x20);
    if (hi != kDigits[b >> 4] || lo != kDigits[b & 15]) fault("decoded bytes differ");
  }
}

void check_long_bracket(std::string_view text) {
  const std::string quoted = brimvale::long_bracket_string(text);
  const std::size_t level = brimvale::long_bracket_level(text);
  if (level < 1) fault("level 0");
  const std::string close = "]" + std::string(level, '=') + "]";
  if (quoted.substr(level + 2, text.size()) != text) fault("text not kept");
  if (quoted.find(close, level + 2) != quoted.size() - close.size()) fault("closed early");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_block(input); break;
    case 1: check_hex(input); break;
    default: check_long_bracket(input); break;
  }
  return 0;
}
