#include "rpc/job_methods.h"

#include <string>

#include "lifecycle/lifecycle.h"
#include "rpc/task_registry.h"

// A context without its records is a wiring fault of the caller; the request
// ends unanswered rather than touching a null pointer.
#define BRIMVALE_NEED(ptr) \
  if ((ptr) == nullptr) return std::unexpected(Error::abort_request())

namespace brimvale {

RpcOutcome job_begin(RpcContext& ctx, const JsonValue&) {
  BRIMVALE_NEED(ctx.lifecycle);
  auto lease = ctx.lifecycle->begin_lease();
  if (!lease) return std::unexpected(lease.error());
  return object_from_pairs({{"lease", std::move(*lease)}});
}

RpcOutcome job_renew(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string lease, required_text(params, "lease"));
  BRIMVALE_NEED(ctx.lifecycle);
  BRIMVALE_TRY(ctx.lifecycle->renew_lease(lease));
  return ok_result();
}

RpcOutcome job_end(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string lease, required_text(params, "lease"));
  BRIMVALE_NEED(ctx.lifecycle);
  BRIMVALE_TRY(ctx.lifecycle->end_lease(lease));
  return ok_result();
}

RpcOutcome task_get(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string id, required_text(params, "taskId"));
  BRIMVALE_NEED(ctx.tasks);
  return ctx.tasks->task_snapshot(id);
}

RpcOutcome task_cancel(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string id, required_text(params, "taskId"));
  BRIMVALE_NEED(ctx.tasks);
  BRIMVALE_TRY(ctx.tasks->request_cancel(id));
  // A second lookup: the record may have been forgotten in between.
  return ctx.tasks->task_snapshot(id);
}

RpcOutcome task_forget(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string id, required_text(params, "taskId"));
  BRIMVALE_NEED(ctx.tasks);
  BRIMVALE_TRY(ctx.tasks->forget_task(id));
  return ok_result();
}

}  // namespace brimvale

#undef BRIMVALE_NEED
