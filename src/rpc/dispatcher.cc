#include "rpc/dispatcher.h"

#include <array>

#include "bridge/resolve_methods.h"
#include "lifecycle/lifecycle.h"
#include "rpc/file_methods.h"
#include "rpc/decode_task.h"
#include "rpc/host_methods.h"
#include "rpc/http_request.h"
#include "rpc/job_methods.h"
#include "rpc/secure_store.h"
#include "rpc/settings_store.h"
#include "rpc/upload_task.h"
#include "update/update_methods.h"

namespace brimvale {

namespace {

struct MethodRow {
  std::string_view name;
  RpcHandler handler;
};

// Every method name the helper answers apart from the "resolve." ones,
// compared exactly and case-sensitively. One row per method.
constexpr auto kMethods = std::to_array<MethodRow>({
    {"job.begin", job_begin},
    {"job.renew", job_renew},
    {"job.end", job_end},
    {"task.get", task_get},
    {"task.cancel", task_cancel},
    {"task.forget", task_forget},
    {"file.stat", file_stat},
    {"file.create", file_create},
    {"file.delete", file_delete},
    {"file.writeText", file_write_text},
    {"file.renderDir", file_render_dir},
    {"file.allowSources", file_allow_sources},
    {"config.get", config_get},
    {"config.set", config_set},
    {"secure.get", secure_get},
    {"secure.set", secure_set},
    {"secure.clear", secure_clear},
    {"host.info", host_info},
    {"shell.reveal", shell_reveal},
    {"shell.openExternal", shell_open_external},
    {"window.focus", window_focus},
    {"http.request", http_request},
    {"upload.start", upload_start},
    {"ffmpeg.decode", ffmpeg_decode},
    {"update.start", update_start},
    {"update.open", update_open},
});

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

RpcOutcome dispatch_resolve(RpcContext& ctx, std::string_view method, const JsonValue& params) {
  if (method == kResolvePing && ctx.lifecycle != nullptr) {
    // Only the flag is read, and the lock is let go before the bridge is
    // touched, so a refused ping never waits behind a long Resolve call.
    auto absent = ctx.lifecycle->resolve_absent();
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return rpc_fail("bridge_offline");
  }
  return resolve_method(ctx, method, params, resolve_timeout(method));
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

RpcHandler find_handler(std::string_view method) {
  for (const MethodRow& row : kMethods) {
    if (row.name == method) return row.handler;
  }
  return nullptr;
}

RpcOutcome dispatch_rpc(RpcContext& ctx, std::string_view method, const JsonValue& params) {
  if (is_resolve_method(method)) return dispatch_resolve(ctx, method, params);
  RpcHandler handler = find_handler(method);
  if (handler == nullptr) return rpc_fail("unknown_method");
  return handler(ctx, params);
}

}  // namespace brimvale
