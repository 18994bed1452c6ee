// The process environment behind a seam: code that reads variables takes an
// EnvLookup, so tests can hand it a fixed set instead of the real one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

// The value of a variable (raw bytes, exactly as set, possibly empty), or
// nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads the real process environment.
EnvLookup process_env();

// A fixed environment holding exactly `vars` (for tests).
EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars);

}  // namespace brimvale
