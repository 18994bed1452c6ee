// Outcomes as one line of text, for comparing with EXPECT_EQ: the value
// (JSON values as compact JSON text, nothing as "ok"), or "error " and the
// error's code.
#pragma once

#include <string>

#include "json/json_text.h"
#include "json/json_value.h"
#include "platform/result.h"

namespace brimvale::testing {

inline std::string text_of(const Result<JsonValue>& outcome) {
  return outcome ? to_json_text(*outcome) : "error " + outcome.error().code;
}
inline std::string text_of(const Result<std::string>& outcome) {
  return outcome ? *outcome : "error " + outcome.error().code;
}
inline std::string text_of(const Result<void>& outcome) {
  return outcome ? std::string("ok") : "error " + outcome.error().code;
}

}  // namespace brimvale::testing
