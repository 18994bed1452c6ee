// The RPC dispatcher: routes one call by its exact method name to the
// handler that owns it in the method table it is given. Names beginning
// "resolve." go to the table's Resolve handler; every other name is looked
// up in the table's rows, and a name that is not there is
// "unknown_method". The dispatcher keeps no state and takes no lock of its
// own (the "resolve.ping" check reads one Lifecycle flag).
#pragma once

#include <chrono>
#include <string_view>

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// The outcome of `method` called with `params` through `table`. Call after
// the update gate (allowed_during_update and begin_operation) has admitted
// the call.
RpcOutcome dispatch_rpc(RpcContext& ctx, const MethodTable& table, std::string_view method,
                        const JsonValue& params);

// Whether `method` passes the gate while an update is being applied: exactly
// "job.end", "job.renew", "task.get", "task.cancel", "host.info" and
// "resolve.ping".
bool allowed_during_update(std::string_view method);

// Whether `method` is a Resolve method (begins with "resolve.").
bool is_resolve_method(std::string_view method);

// The first-answer timeout of a Resolve method: 3 s for "resolve.ping",
// 600 s for the three timeline builders, 60 s for any other name.
std::chrono::seconds resolve_timeout(std::string_view method);

}  // namespace brimvale
