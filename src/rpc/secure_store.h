// The panel's secrets: one file per key in secureDir, named after the
// sanitized key with ".json" added, holding the secret's bytes exactly as
// sent, readable and writable by the owner only (0600). No index and no
// lock: the stored keys are whatever files exist.
#pragma once

#include <filesystem>
#include <string_view>

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

struct DirLayout;

// secureDir/<sanitize_file_name(key)>.json.
std::filesystem::path secret_file_path(const DirLayout& dirs, std::string_view key);

// "secure.get" {key}: {"value": text}, or {"value": null} when the file is
// missing, unreadable or not valid UTF-8.
RpcOutcome secure_get(RpcContext& ctx, const JsonValue& params);

// "secure.set" {key, value}: {"ok": bool}. The value goes to a new 0600
// temporary file in secureDir that is renamed onto the key's file, so a
// failed write leaves the old secret (or none), never a partial one.
RpcOutcome secure_set(RpcContext& ctx, const JsonValue& params);

// "secure.clear" {key}: removes the key's file; {"ok": true} whatever
// happened.
RpcOutcome secure_clear(RpcContext& ctx, const JsonValue& params);

// Removes the temporary files a "secure.set" leaves in secureDir when the
// helper is killed before its rename: each holds a whole or partial secret,
// and no later call would ever remove it. For start-up, before any call is
// served; errors are ignored.
void remove_secret_temporaries(const DirLayout& dirs);

// The rows of "secure.get", "secure.set" and "secure.clear".
MethodRows secure_method_rows();

}  // namespace brimvale
