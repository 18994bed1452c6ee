// "update.start" downloads one announced installer into the updates
// directory on a worker thread and keeps it only when its size and SHA-256
// digest match; "update.open" checks such a file again before it would
// open it, and on this platform then always refuses ("installer_untrusted").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "lifecycle/lifecycle.h"
#include "platform/result.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"
#include "rpc/tool_runner.h"

namespace brimvale {

class TaskRecord;
class UpdateRecord;

// Parameters "url", "filename", "sha256" (required texts, in this order)
// and "size". Answers {"taskId": id}, or "update_busy", "missing_url",
// "missing_filename", "missing_sha256", "bad_update", "curl_missing",
// "path_not_allowed", "file_write", "file_exists", "worker_failed".
// Every earlier verified download is deleted from `updates` once the
// checks pass, and the new one is remembered there when it is verified.
RpcOutcome update_start(RpcContext& ctx, UpdateRecord& updates, const JsonValue& params);

// Parameter "path", looked up in `updates`. Always an error: "update_busy", "missing_path",
// "path_not_allowed" (not a listed, unchanged, verified update file) or
// "installer_untrusted" (it is one, but no installer is opened here).
RpcOutcome update_open(RpcContext& ctx, UpdateRecord& updates, const JsonValue& params);

// The rows of "update.start" and "update.open" over `updates`, which must
// outlive the rows.
MethodRows update_method_rows(UpdateRecord& updates);

// Whether `path` is an update file this run verified and that is still
// unchanged: listed in `record` (component-wise), named by the update file
// name rule, directly inside the canonical `updatesDir`, itself canonical
// (no link, no "..", absolute), a regular file of the remembered size and
// digest. Fails with "path_not_allowed" (or an abort when the record's lock
// is broken).
Result<void> verify_update_file(UpdateRecord& record, const std::filesystem::path& updatesDir,
                                std::string_view path);

// What a download worker owns.
struct UpdateJob {
  ToolCommand command;
  std::filesystem::path partial;
  std::filesystem::path final;
  std::string digest;
  std::uint64_t size = 0;
  UpdateRecord* record = nullptr;  // process-wide, outlives every worker
  std::shared_ptr<TaskRecord> task;
  OperationUnit unit;
};

// The worker body: runs curl, watching the partial file's size every 150 ms
// (killing curl when it grows past the announced size or on cancel), then
// checks size and digest, renames the file into place and remembers it.
// Every failure removes the partial file.
void run_update_job(UpdateJob job);

}  // namespace brimvale
