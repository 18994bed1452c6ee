// RPC errors and the reading of required text parameters.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "platform/result.h"

namespace brimvale {

// A short owned error-code text, such as "path_not_allowed".
using RpcError = Error;

// What every RPC handler returns: a result value or one RpcError.
using RpcOutcome = std::expected<JsonValue, RpcError>;

inline RpcError rpc_error(std::string_view code) { return RpcError{std::string(code)}; }
inline std::unexpected<RpcError> rpc_fail(std::string_view code) {
  return std::unexpected<RpcError>(rpc_error(code));
}

// The text of params[key] when it is a JSON string (the empty text included);
// otherwise the error "missing_" + key.
std::expected<std::string, RpcError> required_text(const JsonValue& params, std::string_view key);

// {"ok": true}, the result of a handler that only acts.
JsonValue ok_result();

}  // namespace brimvale
