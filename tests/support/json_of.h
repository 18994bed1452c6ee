// JSON text to a value for test inputs and expectations: a text that does
// not parse fails the test (with the parser's message) and gives null.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "json/json_text.h"
#include "json/json_value.h"

namespace brimvale::testing {

inline JsonValue json_of(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : JsonValue();
}

}  // namespace brimvale::testing
