// JSON text: the parser with its exact failure messages and the compact,
// sorted-key writer.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace brimvale {

// What a parse may hold from the allocator: the room of the containers it
// builds and of their texts, this many bytes per byte of input (so with
// the input itself 16 times its size) and kParseMemoryFloor, which lets
// small and middling texts of any shape through. Tiny values ("0," is 2
// bytes of text for a 40-byte value) could otherwise make a large text
// take gigabytes.
inline constexpr std::size_t kParseMemoryPerByte = 15;
inline constexpr std::size_t kParseMemoryFloor = std::size_t{1} << 20;

// The message of a parse refused for its memory (see above).
inline constexpr std::string_view kTooLargeMessage = "too large";

// Parses one complete JSON text. On failure the error is one of the fixed
// English messages ("too deep", "unexpected input at 12", "bad number 1e",
// "expected string", "expected :", "expected , or }", "expected , or ]",
// "unterminated string", "bad escape", "short escape", "invalid utf-8",
// "trailing data at 4", or "too large" past the memory bound above).
// Nesting beyond 64 levels is refused.
std::expected<JsonValue, std::string> parse_json(std::string_view bytes);

// Appends the compact text of `value` to `out`.
void write_json(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);

}  // namespace brimvale
