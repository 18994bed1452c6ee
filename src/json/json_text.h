// JSON text: the parser with its exact failure messages and the compact,
// sorted-key writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace brimvale {

// Parses one complete JSON text. On failure the error is one of the fixed
// English messages ("too deep", "unexpected input at 12", "bad number 1e",
// "expected string", "expected :", "expected , or }", "expected , or ]",
// "unterminated string", "bad escape", "short escape", "invalid utf-8",
// "trailing data at 4"). Nesting beyond 64 levels is refused.
std::expected<JsonValue, std::string> parse_json(std::string_view bytes);

// Appends the compact text of `value` to `out`.
void write_json(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);

}  // namespace brimvale
