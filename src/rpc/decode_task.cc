#include "rpc/decode_task.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "json/decimal.h"
#include "json/utf8.h"
#include "platform/dir_layout.h"
#include "rpc/allowed_sources.h"
#include "rpc/task_registry.h"

namespace brimvale {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// A positive, finite seconds value from `param`; nothing otherwise. A value
// that is not finite has no decimal text and counts as absent.
std::optional<double> positive_seconds(const JsonValue& param) {
  const auto v = param.number_value();
  if (!v || !(*v > 0) || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string decimal_text(double x) {
  std::string out;
  write_number(x, out);
  return out;
}

// Rounded half away from zero and limited to 0..4294967295; NaN gives 0.
std::string sample_rate_text(const JsonValue& param) {
  const auto v = param.number_value();
  if (!v) return "16000";
  if (std::isnan(*v)) return "0";
  const double r = std::round(*v);
  if (r <= 0) return "0";
  if (r >= 4294967295.0) return "4294967295";
  return std::to_string(static_cast<std::uint64_t>(r));
}

}  // namespace

std::string ffmpeg_input_argument(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return "./" + std::string(path);
}

std::vector<std::string> decode_arguments(const JsonValue& params, std::string_view input,
                                          std::string_view output) {
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  if (auto start = positive_seconds(params.get("start"))) {
    args.push_back("-ss");
    args.push_back(decimal_text(*start));
  }
  args.push_back("-i");
  args.emplace_back(input);
  if (auto duration = positive_seconds(params.get("duration"))) {
    args.push_back("-t");
    args.push_back(decimal_text(*duration));
  }
  for (const char* a : {"-map", "0:a:0", "-vn", "-ac", "1", "-ar"}) args.emplace_back(a);
  args.push_back(sample_rate_text(params.get("sampleRate")));
  args.push_back("-f");
  args.push_back("s16le");
  args.emplace_back(output);
  return args;
}

void run_decode_job(DecodeJob job) {
  TaskRecord& task = *job.task;
  auto child = start_tool(job.command);
  if (!child) {
    task.fail("ffmpeg_failed");
  } else {
    for (;;) {
      auto status = child->try_wait();
      if (!status) {
        // The exit status cannot be known; the output is left in place.
        task.fail("ffmpeg_failed");
        break;
      }
      if (*status) {
        // The flag is read first and the state set after the file is gone,
        // so a snapshot never shows an end state while the file remains.
        if (task.cancel_requested()) {
          (void)::unlink(job.output.c_str());
          task.mark_cancelled();
        } else if ((*status)->success()) {
          task.finish(object_from_pairs({{"path", JsonValue(decode_utf8_lossy(job.output.native()))}}));
        } else {
          (void)::unlink(job.output.c_str());
          task.fail("ffmpeg_failed");
        }
        break;
      }
      if (task.cancel_requested()) child->kill();
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  job.task.reset();
  job.unit.reset();
}

RpcOutcome ffmpeg_decode(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(OperationUnit unit, OperationUnit::begin(ctx.lifecycle, false));
  auto program = find_ffmpeg();
  if (!program) return fail("ffmpeg_missing");
  BRIMVALE_ASSIGN_OR_RETURN(std::string path, required_text(params, "path"));
  if (!is_readable_path(ctx.dirs, ctx.sources, path)) return fail("path_not_allowed");

  BRIMVALE_ASSIGN_OR_RETURN(NewTask created, ctx.tasks.create_task());
  ensure_dir(ctx.dirs.tmpDir);
  std::filesystem::path output = ctx.dirs.tmpDir / ("decode-" + created.id + ".raw");

  ToolCommand command;
  command.program = std::move(*program);
  command.arguments = decode_arguments(params, ffmpeg_input_argument(path), decode_utf8_lossy(output.native()));
  std::shared_ptr<TaskRecord> task = created.record;
  DecodeJob job{std::move(command), std::move(output), std::move(created.record), std::move(unit)};
  // A body destroyed unrun returns the unit.
  return start_task(ctx.tasks, created.id, task, [job = std::move(job)]() mutable { run_decode_job(std::move(job)); });
}

MethodRows decode_method_rows() {
  return {
      {"ffmpeg.decode", ffmpeg_decode},
  };
}

}  // namespace brimvale
