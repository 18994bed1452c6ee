#include "rpc/dispatcher.h"

#include <array>

#include "lifecycle/lifecycle.h"

namespace brimvale {

namespace {

// The methods that pass while an update is being applied.
constexpr auto kAllowedDuringUpdate = std::to_array<std::string_view>({
    "job.end",
    "job.renew",
    "task.get",
    "task.cancel",
    "host.info",
    "resolve.ping",
});

constexpr std::string_view kResolvePrefix = "resolve.";
constexpr std::string_view kResolvePing = "resolve.ping";

RpcOutcome dispatch_resolve(RpcContext& ctx, const MethodTable& table, std::string_view method,
                            const JsonValue& params) {
  if (method == kResolvePing) {
    // Only the flag is read, and the lock is let go before the bridge is
    // touched, so a refused ping never waits behind a long Resolve call.
    auto absent = ctx.lifecycle.resolve_absent();
    if (!absent) return fail(absent.error());
    if (*absent) return fail("bridge_offline");
  }
  if (!table.resolve) return fail("bridge_offline");
  return table.resolve(ctx, method, params, resolve_timeout(method));
}

}  // namespace

bool is_resolve_method(std::string_view method) { return method.starts_with(kResolvePrefix); }

std::chrono::seconds resolve_timeout(std::string_view method) {
  if (method == kResolvePing) return std::chrono::seconds(3);
  if (method == "resolve.buildTimeline" || method == "resolve.importSubtitles" ||
      method == "resolve.clipTimeline") {
    return std::chrono::seconds(600);
  }
  return std::chrono::seconds(60);
}

bool allowed_during_update(std::string_view method) {
  for (std::string_view name : kAllowedDuringUpdate) {
    if (name == method) return true;
  }
  return false;
}

RpcOutcome dispatch_rpc(RpcContext& ctx, const MethodTable& table, std::string_view method,
                        const JsonValue& params) {
  if (is_resolve_method(method)) return dispatch_resolve(ctx, table, method, params);
  const RpcHandler* handler = find_handler(table, method);
  if (handler == nullptr) return fail("unknown_method");
  return (*handler)(ctx, params);
}

}  // namespace brimvale
