// "upload.start": one file from the work or render directory, with optional
// text fields, sent to a product API endpoint as a multipart form POST by
// curl on a worker thread. The call answers {"taskId": id} at once; the
// task follows curl's progress bar in bytesDone and ends "done" with
// {"status": HTTP status, "text": response body} (any status, 4xx and 5xx
// included), "error" with "curl_missing" or "network", or "cancelled".
// The response body goes through workDir/tmp/"upload-" + 12 hex + ".json",
// which the worker reads and removes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "lifecycle/lifecycle.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"
#include "rpc/tool_runner.h"

namespace brimvale {

class TaskRecord;
struct DirLayout;

// Parameters "url", "filePath" (required texts), "fileField", "fileName",
// "headers", "fields". Errors: "update_busy", "missing_url",
// "host_not_allowed", "missing_filePath", "path_not_allowed",
// "file_missing", "bad_request", "curl_missing", "worker_failed".
RpcOutcome upload_start(RpcContext& ctx, const JsonValue& params);

// 1 to 127 characters, each an ASCII letter or digit, "-", "." or "_": the
// form field name cannot reach into the rest of curl's -F syntax.
bool upload_field_name_ok(std::string_view field);

// The name announced for the file: `fileName` when it is a text, else the
// last component of the path ("audio" when that is ".." or there is none),
// then sanitized.
std::string upload_file_name(const JsonValue& fileName, std::string_view path);

// curl's -F argument: field=@"path";filename="name". In the quoted path
// every backslash becomes \\ and then every quotation mark \", which curl
// undoes, so no path can end the quoted part early and add parameters of
// its own (";headers=@file" and the like). `name` is already sanitized and
// holds no quotation mark.
std::string upload_file_argument(std::string_view field, std::string_view path, std::string_view name);

// bytesDone for a progress percentage: total * (percent / 100) in double
// precision, truncated toward zero; 0 for negative results and NaN, the
// largest count at or above 2^64.
std::uint64_t progress_bytes(std::uint64_t total, double percent);

// Splits curl's progress output into lines (ended by CR or LF) across
// reads and reports each line's percentage: the text after the line's last
// space, without trailing "%" signs, as a decimal number. Lines that do not
// end in a number are ignored.
class ProgressLines {
 public:
  // `piece` is one read's bytes; invalid UTF-8 in it (also a sequence split
  // between two reads) counts as U+FFFD.
  void feed(std::string_view piece, const std::function<void(double percent)>& onPercent);

 private:
  std::string line_;
};

// The curl command (without its program), the response file and the file's
// size for `params`: every check of "upload.start" up to the argument list,
// with its errors.
struct UploadPlan {
  ToolCommand command;
  std::filesystem::path responseFile;
  std::uint64_t bytesTotal = 0;
};
Result<UploadPlan> plan_upload(const DirLayout& dirs, const JsonValue& params);

// What an upload worker owns.
struct UploadJob {
  ToolCommand command;
  std::filesystem::path responseFile;
  std::uint64_t bytesTotal = 0;
  std::shared_ptr<TaskRecord> task;
  OperationUnit unit;
};

// The worker body: runs curl, reads its progress from standard error in
// pieces of at most 512 bytes, then its status from standard output and the
// body from the response file, which it removes in every case. A cancel is
// seen within about 100 ms even while curl writes nothing (a server that
// stops reading or never answers): curl is then killed and reaped.
void run_upload_job(UploadJob job);

// The row of "upload.start".
MethodRows upload_method_rows();

}  // namespace brimvale
