// The job lease and task methods: "job.begin", "job.renew", "job.end",
// "task.get", "task.cancel", "task.forget". Each reads its parameters with
// required_text and answers through the records of the RpcContext.
#pragma once

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// {"lease": id}, or "update_busy" while shutting down or updating.
RpcOutcome job_begin(RpcContext& ctx, const JsonValue& params);
// "lease" (text); {"ok": true}, or "job_lease_missing".
RpcOutcome job_renew(RpcContext& ctx, const JsonValue& params);
// "lease" (text); {"ok": true}, also for an unknown id.
RpcOutcome job_end(RpcContext& ctx, const JsonValue& params);
// "taskId" (text); the task snapshot, {"state":"missing"} when unknown.
RpcOutcome task_get(RpcContext& ctx, const JsonValue& params);
// "taskId" (text); asks the worker to stop, then the snapshot.
RpcOutcome task_cancel(RpcContext& ctx, const JsonValue& params);
// "taskId" (text); drops the record, {"ok": true}, also for an unknown id.
RpcOutcome task_forget(RpcContext& ctx, const JsonValue& params);

// The rows of "job.begin", "job.renew", "job.end", "task.get", "task.cancel" and "task.forget".
MethodRows job_method_rows();

}  // namespace brimvale
