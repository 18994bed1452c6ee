// The "resolve." RPC methods: each is carried over the bridge to the script
// inside Resolve, with the rest of the method name as the operation and the
// RPC params unchanged; the script's result comes back as the RPC result.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

class Bridge;
struct DirLayout;

// Runs `method` (the whole name, "resolve." included) over `bridge` with
// `timeout` for the first answer. For "resolve.context", the clip file paths
// of the result's timeline are then registered as readable sources, after
// the bridge lock has been released. The "resolve.ping" gate on an absent
// Resolve is the dispatcher's, before this is called.
RpcOutcome resolve_method(RpcContext& ctx, Bridge& bridge, std::string_view method, const JsonValue& params,
                          std::chrono::seconds timeout);

// The method table's handler of the "resolve." names: resolve_method over
// `bridge`, which must outlive the handler.
ResolveHandler resolve_handler(Bridge& bridge);

// Whether a "resolve.clipTimeline" may render where `params` ask: its "dir"
// absent (or null: the script then takes the render folder) or a text
// within the render folder of `dirs`, compared lexically as the file fence
// compares (".." components resolved in the text, links not followed).
bool render_target_allowed(const DirLayout& dirs, const JsonValue& params);

// The "filePath" texts of the items of every track in
// result.timeline.tracks.video, then .audio, in order. Members that are
// missing or of another kind are skipped.
std::vector<std::string> timeline_file_paths(const JsonValue& result);

}  // namespace brimvale
