/*
 * Adapts JSON calls on leases and tasks to the Lifecycle and TaskRegistry records reached through
 * RpcContext. A handler that needs an id extracts it first, so a missing or non-text id returns an
 * error before either record is touched. The handlers keep no state of their own; job_method_rows
 * pairs them with their method names, ready to be joined into a MethodTable.
 */
#include "rpc/job_methods.h"

#include <string>

#include "lifecycle/lifecycle.h"
#include "rpc/task_registry.h"


namespace brimvale {

RpcOutcome job_begin(RpcContext& ctx, const JsonValue&) {
  auto lease = ctx.lifecycle.begin_lease();
  if (!lease) return fail(lease.error());
  // The lease text is moved into the reply, so it must not be read from the local after this.
  return object_from_pairs({{"lease", std::move(*lease)}});
}

RpcOutcome job_renew(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string lease, required_text(params, "lease"));
  BRIMVALE_TRY(ctx.lifecycle.renew_lease(lease));
  return ok_result();
}

RpcOutcome job_end(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string lease, required_text(params, "lease"));
  BRIMVALE_TRY(ctx.lifecycle.end_lease(lease));
  return ok_result();
}

RpcOutcome task_get(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string id, required_text(params, "taskId"));
  return ctx.tasks.task_snapshot(id);
}

RpcOutcome task_cancel(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string id, required_text(params, "taskId"));
  // A refused request ends the call here, with its error and no snapshot.
  BRIMVALE_TRY(ctx.tasks.request_cancel(id));
  // A second lookup: the record may have been forgotten in between.
  return ctx.tasks.task_snapshot(id);
}

RpcOutcome task_forget(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string id, required_text(params, "taskId"));
  BRIMVALE_TRY(ctx.tasks.forget_task(id));
  return ok_result();
}

MethodRows job_method_rows() {
  return {
      {"job.begin", job_begin},
      {"job.renew", job_renew},
      {"job.end", job_end},
      {"task.get", task_get},
      {"task.cancel", task_cancel},
      {"task.forget", task_forget},
  };
}

}  // namespace brimvale
