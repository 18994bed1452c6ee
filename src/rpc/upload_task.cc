#include "rpc/upload_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "json/decimal.h"
#include "json/json_text.h"
#include "json/utf8.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "rpc/http_request.h"
#include "rpc/sanitize_file_name.h"
#include "rpc/task_registry.h"
#include "rpc/url_rules.h"

namespace brimvale {
namespace {

constexpr std::size_t kStderrReadSize = 512;
// The longest a cancel waits while curl writes nothing.
constexpr std::chrono::milliseconds kCancelCheckInterval{100};
// The most of curl's standard output (its status code) that is read.
constexpr std::size_t kMaxStatusOutput = 4096;

bool field_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

void report_line(std::string_view line, const std::function<void(double)>& onPercent) {
  std::string_view text = trim_white_space(line);
  if (const auto space = text.rfind(' '); space != std::string_view::npos) text.remove_prefix(space + 1);
  while (text.ends_with('%')) text.remove_suffix(1);
  if (auto percent = parse_decimal(text)) onPercent(*percent);
}

// The status code curl wrote with -w "%{http_code}"; 0 when it is unreadable.
double status_code(const std::string& out) {
  const std::string text = decode_utf8_lossy(out);
  const double code = parse_decimal(trim_white_space(text)).value_or(0);
  // "nan" or "inf" is no status code either: it would reach the panel as a
  // "done" task whose status is null.
  return std::isfinite(code) ? code : 0;
}

std::string response_text(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

}  // namespace

bool upload_field_name_ok(std::string_view field) {
  if (field.empty() || field.size() > 127) return false;
  for (char c : field) {
    if (!field_char_ok(c)) return false;
  }
  return true;
}

std::string upload_file_name(const JsonValue& fileName, std::string_view path) {
  if (auto text = fileName.as_text()) return sanitize_file_name(*text);
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == ".." || parts.back() == "/") return sanitize_file_name("audio");
  return sanitize_file_name(parts.back());
}

std::string upload_file_argument(std::string_view field, std::string_view path, std::string_view name) {
  std::string escaped;
  escaped.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  std::string out(field);
  out += "=@\"";
  out += escaped;
  out += "\";filename=\"";
  out += name;
  out += '"';
  return out;
}

std::uint64_t progress_bytes(std::uint64_t total, double percent) {
  const double bytes = static_cast<double>(total) * (percent / 100.0);
  if (!(bytes > 0)) return 0;  // negative, zero or NaN
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

void ProgressLines::feed(std::string_view piece, const std::function<void(double)>& onPercent) {
  const std::string text = decode_utf8_lossy(piece);
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      report_line(line_, onPercent);
      line_.clear();
    } else {
      line_ += c;
    }
  }
}

namespace {

// Reads curl's standard output to its end and waits for curl, killing it
// when a cancel comes meanwhile. The progress pipe may have ended early (a
// read error, or a curl that closed its standard error) while curl goes on,
// so neither step blocks for longer than a cancel check. Nothing when the
// output could not be read or the wait failed.
std::optional<std::string> finish_curl(ChildProcess& child, TaskRecord& task, bool killed) {
  const auto check_cancel = [&] {
    if (!killed && task.cancel_requested()) {
      child.kill();
      killed = true;
    }
  };
  std::string out;
  bool outOk = true;
  char buffer[kStderrReadSize];
  while (child.stdout_pipe().valid()) {
    check_cancel();
    auto ready = wait_readable(child.stdout_pipe().get(), kCancelCheckInterval);
    if (!ready) {
      outOk = false;
      break;
    }
    if (!*ready) continue;
    auto n = read_some(child.stdout_pipe().get(), buffer, sizeof buffer);
    if (!n) {
      outOk = false;
      break;
    }
    if (*n == 0) break;
    // Only a status code is expected; more is no answer worth keeping.
    if (out.size() + *n > kMaxStatusOutput) outOk = false;
    if (outOk) out.append(buffer, *n);
  }
  child.stdout_pipe().reset();
  for (;;) {
    check_cancel();
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    if (*status) break;
    std::this_thread::sleep_for(kCancelCheckInterval);
  }
  if (!outOk) return std::nullopt;
  return out;
}

}  // namespace

void run_upload_job(UploadJob job) {
  TaskRecord& task = *job.task;
  auto child = start_tool(job.command);
  if (!child) {
    task.fail("curl_missing");
  } else {
    ProgressLines lines;
    const auto onPercent = [&](double percent) { task.set_bytes_done(progress_bytes(job.bytesTotal, percent)); };
    char buffer[kStderrReadSize];
    bool killed = false;
    for (;;) {
      // curl's progress goes quiet for as long as the server stops reading
      // or answering (up to curl's six-hour limit), so the pipe is waited
      // on in short steps and a cancel is seen between them.
      auto ready = wait_readable(child->stderr_pipe().get(), kCancelCheckInterval);
      if (!ready) break;
      if (*ready) {
        auto n = read_some(child->stderr_pipe().get(), buffer, sizeof buffer);
        if (!n || *n == 0) break;
        lines.feed(std::string_view(buffer, *n), onPercent);
      }
      if (task.cancel_requested()) {
        child->kill();
        killed = true;
        break;
      }
    }
    child->stderr_pipe().reset();
    const std::optional<std::string> out = finish_curl(*child, task, killed);

    if (task.cancel_requested()) {
      (void)::unlink(job.responseFile.c_str());
      task.mark_cancelled();
    } else {
      const double code = out ? status_code(*out) : 0;
      std::string text = response_text(job.responseFile);
      (void)::unlink(job.responseFile.c_str());
      if (code != 0) {
        task.finish_with_bytes(object_from_pairs({{"status", JsonValue(code)}, {"text", JsonValue(std::move(text))}}),
                               job.bytesTotal);
      } else {
        task.fail("network");
      }
    }
  }
  job.task.reset();
  job.unit.reset();
}

Result<UploadPlan> plan_upload(const DirLayout& dirs, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string url, required_text(params, "url"));
  if (!api_url_allowed(url)) return fail("host_not_allowed");
  BRIMVALE_ASSIGN_OR_RETURN(std::string path, required_text(params, "filePath"));
  if (!path_within(path, std::string_view(dirs.workDir.native())) &&
      !path_within(path, std::string_view(dirs.renderDir.native()))) {
    return fail("path_not_allowed");
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("file_missing");

  std::string field = "file";
  if (auto text = params.get("fileField").as_text()) field = std::string(*text);
  if (!upload_field_name_ok(field)) return fail("bad_request");
  const std::string name = upload_file_name(params.get("fileName"), path);

  ensure_dir(dirs.tmpDir);
  UploadPlan plan;
  plan.responseFile = dirs.tmpDir / ("upload-" + random_hex(6) + ".json");
  plan.bytesTotal = static_cast<std::uint64_t>(st.st_size);

  ToolCommand& command = plan.command;
  command.stdoutMode = StreamMode::Pipe;
  command.stderrMode = StreamMode::Pipe;
  command.arguments = {"--proto", "=https", "--progress-bar", "--max-time", "21600", "-X", "POST",
                       "-H", user_agent_header(), "-H", std::string(kAcceptJsonHeader),
                       "-o", decode_utf8_lossy(plan.responseFile.native()), "-w", "%{http_code}"};
  // The panel's headers and form fields (an API key, say) are read by curl
  // from descriptor 3, never from its argument vector, which every local
  // account can read.
  std::string config;
  for (const std::string& line : header_lines(params.get("headers"))) config += curl_config_line("header", line);
  if (const auto* fields = params.get("fields").as_object()) {
    for (const auto& [key, value] : *fields) {
      auto text = value.as_text();
      const std::string field = key + "=" + (text ? std::string(*text) : to_json_text(value));
      // curl's config text cannot carry a NUL byte.
      if (field.find('\0') != std::string::npos) return fail("bad_request");
      config += curl_config_line("form-string", field);
    }
  }
  add_config_pipe(command, std::move(config));
  command.arguments.push_back("-F");
  command.arguments.push_back(upload_file_argument(field, path, name));
  // The URL is never read as a glob pattern ([1-9], {a,b}).
  command.arguments.push_back("--globoff");
  command.arguments.push_back(url);
  return plan;
}

RpcOutcome upload_start(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(OperationUnit unit, OperationUnit::begin(ctx.lifecycle, false));
  BRIMVALE_ASSIGN_OR_RETURN(UploadPlan plan, plan_upload(ctx.dirs, params));
  auto program = find_curl();
  if (!program) return fail("curl_missing");
  plan.command.program = std::move(*program);

  BRIMVALE_ASSIGN_OR_RETURN(NewTask created, ctx.tasks.create_task());
  created.record->set_bytes_total(plan.bytesTotal);
  std::shared_ptr<TaskRecord> task = created.record;
  UploadJob job{std::move(plan.command), std::move(plan.responseFile), plan.bytesTotal, std::move(created.record),
                std::move(unit)};
  // A body destroyed unrun returns the unit.
  return start_task(ctx.tasks, created.id, task, [job = std::move(job)]() mutable { run_upload_job(std::move(job)); });
}

MethodRows upload_method_rows() {
  return {
      {"upload.start", upload_start},
  };
}

}  // namespace brimvale
