// The RPC dispatcher: routes one call by its exact method name to the
// handler that owns it. Names beginning "resolve." go to the Resolve bridge;
// every other name is looked up in a fixed table, and a name that is not
// there is "unknown_method". The dispatcher keeps no state and takes no lock
// of its own (the "resolve.ping" check reads one Lifecycle flag).
#pragma once

#include <chrono>
#include <string_view>

#include "json/json_value.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// Every RPC handler: the call's context and its "params" value (the shared
// Null when the request had none).
using RpcHandler = RpcOutcome (*)(RpcContext& ctx, const JsonValue& params);

// The outcome of `method` called with `params`. Call after the update gate
// (allowed_during_update and begin_operation) has admitted the call.
RpcOutcome dispatch_rpc(RpcContext& ctx, std::string_view method, const JsonValue& params);

// Whether `method` passes the gate while an update is being applied: exactly
// "job.end", "job.renew", "task.get", "task.cancel", "host.info" and
// "resolve.ping".
bool allowed_during_update(std::string_view method);

// The handler of a table method; null for unknown names and for the
// "resolve." names, which have no table rows.
RpcHandler find_handler(std::string_view method);

// Whether `method` is a Resolve method (begins with "resolve.").
bool is_resolve_method(std::string_view method);

// The first-answer timeout of a Resolve method: 3 s for "resolve.ping",
// 600 s for the three timeline builders, 60 s for any other name.
std::chrono::seconds resolve_timeout(std::string_view method);

}  // namespace brimvale
