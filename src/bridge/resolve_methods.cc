#include "bridge/resolve_methods.h"

#include "bridge/bridge.h"
#include "platform/dir_layout.h"
#include "platform/paths.h"
#include "rpc/allowed_sources.h"

namespace brimvale {

namespace {

constexpr std::string_view kPrefix = "resolve.";

}  // namespace

std::vector<std::string> timeline_file_paths(const JsonValue& result) {
  std::vector<std::string> paths;
  const JsonValue& tracks = result.get("timeline").get("tracks");
  for (const std::string_view kind : {"video", "audio"}) {
    const auto* list = tracks.get(kind).as_array();
    if (list == nullptr) continue;
    for (const JsonValue& track : *list) {
      const auto* items = track.get("items").as_array();
      if (items == nullptr) continue;
      for (const JsonValue& item : *items) {
        if (auto path = item.get("filePath").as_text()) paths.emplace_back(*path);
      }
    }
  }
  return paths;
}

bool render_target_allowed(const DirLayout& dirs, const JsonValue& params) {
  const JsonValue& dir = params.get("dir");
  if (dir.is_null()) return true;
  const auto text = dir.as_text();
  return text && path_within(*text, std::string_view(dirs.renderDir.native()));
}

RpcOutcome resolve_method(RpcContext& ctx, Bridge& bridge, std::string_view method, const JsonValue& params,
                          std::chrono::seconds timeout) {
  const std::string_view op = method.size() >= kPrefix.size() ? method.substr(kPrefix.size()) : std::string_view();
  // Resolve writes the render where it is told, as the user: only into the
  // helper's render folder, checked before anything reaches the script.
  if (method == "resolve.clipTimeline" && !render_target_allowed(ctx.dirs, params)) return fail("path_not_allowed");
  auto result = bridge.call(op, params, timeout);
  if (!result) return fail(result.error());
  if (method == "resolve.context") {
    ctx.sources.add_all(timeline_file_paths(*result));
  }
  return result;
}

ResolveHandler resolve_handler(Bridge& bridge) {
  return [&bridge](RpcContext& ctx, std::string_view method, const JsonValue& params, std::chrono::seconds timeout) {
    return resolve_method(ctx, bridge, method, params, timeout);
  };
}

}  // namespace brimvale
