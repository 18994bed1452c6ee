// RPC errors and the reading of required text parameters.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.h"
#include "platform/result.h"

namespace brimvale {

// What every RPC handler returns: a result value or the Error every module
// returns, whose code text goes to the panel as it stands. Handlers fail
// with fail().
using RpcOutcome = Result<JsonValue>;

// The text of params[key] when it is a JSON string (the empty text included);
// otherwise the error "missing_" + key.
Result<std::string> required_text(const JsonValue& params, std::string_view key);

// {"ok": true}, the result of a handler that only acts.
JsonValue ok_result();

}  // namespace brimvale
