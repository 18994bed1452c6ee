// JSON text helpers for test inputs and expectations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "json/json_text.h"
#include "json/json_value.h"

namespace brimvale::testing {

// JSON text to a value: a text that does not parse fails the test (with
// the parser's message) and gives null.
inline JsonValue json_of(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : JsonValue();
}

// `text` as a JSON string, quotes and escapes included.
inline std::string json_quote(std::string_view text) { return to_json_text(JsonValue(text)); }

// The exact body of an RPC reply: success with `result` (JSON text), or
// failure with `code`.
inline std::string rpc_ok(std::string_view result) { return R"({"ok":true,"result":)" + std::string(result) + "}"; }
inline std::string rpc_err(std::string_view code) { return R"({"error":")" + std::string(code) + R"(","ok":false})"; }

}  // namespace brimvale::testing
