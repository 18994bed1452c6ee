// The request file the helper hands to the script inside Resolve: one line
// of Lua that returns a table with the fields id, session, time, op and json,
// written to request.lua.tmp and renamed onto request.lua so the script
// never sees a half-written request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "platform/result.h"

namespace brimvale {

// Whether `text` may stand between double quotes in the request file with
// no escaping: 1 to 127 bytes, each an ASCII letter, digit, '-', '.' or '_'.
bool is_bridge_token(std::string_view text) noexcept;

// The smallest level L >= 1 for which `text` does not contain "]", L times
// "=", "]" (so a long bracket string of that level can hold it unchanged),
// and does not end with "]" and L times "=" (which the closing bracket
// would complete; JSON text never ends so).
std::size_t long_bracket_level(std::string_view text);

// `text` as a Lua long bracket string of long_bracket_level(text).
std::string long_bracket_string(std::string_view text);

// The whole request file text (ending with one line feed). The three names
// must already satisfy is_bridge_token.
std::string bridge_request_text(std::string_view id, std::string_view session, std::uint64_t time,
                                std::string_view op, const JsonValue& params);

// Writes one request into `bridge_dir` (created first if missing; a failure
// to create it shows in the write), stamped with the current Unix time.
// Fails with "bad_request" (touching no file) when id, session or op breaks
// the token rule, and with "bridge_write: " plus the system's error text
// when the file cannot be written or renamed into place. A rename that
// fails is tried once more after removing whatever stands at request.lua.
Result<void> write_bridge_request(const std::filesystem::path& bridge_dir, std::string_view id,
                                  std::string_view session, std::string_view op,
                                  const JsonValue& params);

}  // namespace brimvale
