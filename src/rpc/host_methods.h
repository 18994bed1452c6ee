// What the panel learns about the helper's host, and the small desktop
// actions it may ask for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// The locale from the value of LANG: the part before the first ".", with
// every "_" turned into "-" (en_US.UTF-8 gives en-US, C.UTF-8 gives C). The
// empty text when LANG is unset or not valid UTF-8.
std::string locale_from_lang(const std::optional<std::string>& lang);

// "host.info": {"kind", "os", "appVersion", "workDir" (created), "exportsDir",
// "ffmpeg", "curl", "port", "locale"}. Never fails.
RpcOutcome host_info(RpcContext& ctx, const JsonValue& params);

// "shell.reveal" {path}: shows the path's folder in the file manager, for a
// path within exportsDir or workDir. {"ok": whether xdg-open ran};
// "missing_path", "path_not_allowed".
RpcOutcome shell_reveal(RpcContext& ctx, const JsonValue& params);

// "shell.openExternal" {url}: opens one of the product's own https pages in
// the browser. {"ok": whether xdg-open exited with 0}; "missing_url",
// "url_not_allowed".
RpcOutcome shell_open_external(RpcContext& ctx, const JsonValue& params);

// "window.focus": nothing to do on this platform; {"ok": true}.
RpcOutcome window_focus(RpcContext& ctx, const JsonValue& params);

// The rows of "host.info", "shell.reveal", "shell.openExternal" and "window.focus".
MethodRows host_method_rows();

}  // namespace brimvale
