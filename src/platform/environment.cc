/*
 * Supplies the two kinds of variable lookup: one asks the process environment afresh at each call,
 * the other answers from a map it owns. Both hand back a copy of the value.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace brimvale {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A name with a NUL byte or "=" cannot be a variable's name.
    if (name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
      return std::nullopt;
    }
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace brimvale
