// "ffmpeg.decode": the audio of a media file as raw samples (one channel,
// signed 16-bit little-endian, at a chosen rate, optionally a time window),
// written by ffmpeg into workDir/tmp/"decode-" + taskId + ".raw" on a
// worker thread. The call answers {"taskId": id} at once; the task ends
// "done" with {"path": output}, "error" with "ffmpeg_failed", or
// "cancelled".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "lifecycle/lifecycle.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"
#include "rpc/tool_runner.h"

namespace brimvale {

class TaskRecord;

// "path" (text, must pass is_readable_path), "start" and "duration"
// (seconds, used when above 0), "sampleRate" (default 16000). Errors:
// "update_busy", "ffmpeg_missing" (checked before the parameters),
// "missing_path", "path_not_allowed", "worker_failed".
RpcOutcome ffmpeg_decode(RpcContext& ctx, const JsonValue& params);

// The input as ffmpeg is given it: a path that does not start with "/"
// gets "./" in front, so ffmpeg never reads a "scheme:" prefix of a
// relative name as a protocol (https:, concat:, pipe:) or a leading "-" as
// an option.
std::string ffmpeg_input_argument(std::string_view path);

// ffmpeg's arguments for `params` (start, duration, sampleRate as above),
// the input argument and the output path, both as text.
std::vector<std::string> decode_arguments(const JsonValue& params, std::string_view input,
                                          std::string_view output);

// What a decode worker owns.
struct DecodeJob {
  ToolCommand command;
  std::filesystem::path output;
  std::shared_ptr<TaskRecord> task;
  OperationUnit unit;
};

// The worker body: runs ffmpeg, polling every 100 ms for its exit and for a
// cancel request; removes the output unless the task is "done" (or reading
// the exit status failed). Ends by dropping the task and returning the unit.
void run_decode_job(DecodeJob job);

// The row of "ffmpeg.decode".
MethodRows decode_method_rows();

}  // namespace brimvale
