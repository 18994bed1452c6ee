// The file methods of the RPC interface. Each is an RPC handler; the
// fence each one keeps is stated with it.
#pragma once

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// "file.stat" {path}: {"exists": false} or {"exists": true, "size": n}.
// Any path may be stated (links followed); a failure of any kind, and a path
// holding a NUL byte, reads as {"exists": false}.
RpcOutcome file_stat(RpcContext& ctx, const JsonValue& params);

// "file.create" {name?}: a new empty file in tmpDir named
// "<seconds>-<sanitized name>". The file is created exclusively; when that
// name is taken (another create in the same second) the name becomes
// "<seconds>-<8 hex>-<sanitized name>". {"path": text}; "file_write".
RpcOutcome file_create(RpcContext& ctx, const JsonValue& params);

// "file.delete" {path}: unlinks a file within workDir or renderDir (never a
// directory); whether it worked is not reported. "path_not_allowed".
RpcOutcome file_delete(RpcContext& ctx, const JsonValue& params);

// "file.writeText" {name, folder?, subfolder?, bom?, text?}: writes the text
// (after a UTF-8 byte order mark when bom is true) to captionsDir/<name>, or
// with folder "exports" to exportsDir/<subfolder or Captions>/<name>, names
// sanitized. {"path": text}; "missing_name", "file_write".
RpcOutcome file_write_text(RpcContext& ctx, const JsonValue& params);

// "file.renderDir": {"ok": whether renderDir is writable (created when
// missing), "path": renderDir}.
RpcOutcome file_render_dir(RpcContext& ctx, const JsonValue& params);

// "file.allowSources" {paths?}: registers every text element of the array.
RpcOutcome file_allow_sources(RpcContext& ctx, const JsonValue& params);

// The rows of the "file." methods.
MethodRows file_method_rows();

}  // namespace brimvale
