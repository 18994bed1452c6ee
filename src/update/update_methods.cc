#include "update/update_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "json/utf8.h"
#include "platform/build_config.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/scope_exit.h"
#include "rpc/task_registry.h"
#include "update/sha256.h"
#include "update/update_record.h"
#include "update/update_rules.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollInterval = std::chrono::milliseconds(150);

std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string path_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

enum class RunEnd { ExitedOk, Failed, Stopped };

// Polls curl and the partial file until curl ends, is cancelled, or the
// file outgrows the announced size.
RunEnd watch_download(ChildProcess& child, const UpdateJob& job) {
  TaskRecord& task = *job.task;
  for (;;) {
    const std::uint64_t now = file_size_or_zero(job.partial);
    task.set_bytes_done(std::min(now, job.size));
    if (task.cancel_requested() || now > job.size) {
      child.kill();
      (void)child.wait();  // only reaps the killed download
      return RunEnd::Stopped;
    }
    auto status = child.try_wait();
    if (!status) return RunEnd::Failed;
    if (*status) return (*status)->success() ? RunEnd::ExitedOk : RunEnd::Failed;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Decides the task's outcome once curl has ended. The partial file is
// removed before any end state other than "done" is set.
void settle_download(RunEnd end, UpdateJob& job) {
  TaskRecord& task = *job.task;
  const bool cancelled = task.cancel_requested();
  const std::uint64_t now = file_size_or_zero(job.partial);
  const auto drop_partial = [&] { (void)::unlink(job.partial.c_str()); };
  if (cancelled) {
    drop_partial();
    task.mark_cancelled();
    return;
  }
  if (end != RunEnd::ExitedOk) {
    drop_partial();
    task.fail_if_running(now <= job.size ? "network" : "size_mismatch");
    return;
  }
  if (now != job.size) {
    drop_partial();
    task.fail_if_running("size_mismatch");
    return;
  }
  const auto digest = file_sha256_hex(job.partial);
  if (!digest || *digest != job.digest) {
    drop_partial();
    task.fail_if_running("sha256_mismatch");
    return;
  }
  if (std::rename(job.partial.c_str(), job.final.c_str()) != 0) {
    drop_partial();
    task.fail_if_running("file_write");
    return;
  }
  // A broken record forgets the file; the download itself succeeded.
  (void)job.record->remember_update(job.final, job.size, job.digest);
  task.finish_with_bytes(object_from_pairs({{"path", JsonValue(path_text(job.final))}}), job.size);
}

// Creates the empty partial file, failing if anything is already there.
bool create_partial(const fs::path& partial) {
  auto fd = open_fd(partial, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return false;
  if (!fd->close()) {
    (void)::unlink(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace

void run_update_job(UpdateJob job) {
  auto child = start_tool(job.command);
  if (!child) {
    job.task->fail_if_running("curl_missing");
  } else {
    const RunEnd end = watch_download(*child, job);
    settle_download(end, job);
  }
  job.task.reset();
  job.unit.reset();
}

RpcOutcome update_start(RpcContext& ctx, UpdateRecord& updates, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(OperationUnit unit, OperationUnit::begin(ctx.lifecycle, false));
  BRIMVALE_ASSIGN_OR_RETURN(std::string url, required_text(params, "url"));
  BRIMVALE_ASSIGN_OR_RETURN(std::string filename, required_text(params, "filename"));
  BRIMVALE_ASSIGN_OR_RETURN(std::string sha256, required_text(params, "sha256"));
  const double sizeValue = params.get("size").number_value().value_or(0);

  if (!update_digest_ok(sha256) || !update_url_ok(url, sha256, product_domain()) ||
      !update_file_name_ok(filename)) {
    return fail("bad_update");
  }
  const auto size = update_size_ok(sizeValue);
  if (!size) return fail("bad_update");

  // From the busy check until the task exists, one update.start at a time.
  std::lock_guard<std::mutex> starting(updates.start_mutex());
  BRIMVALE_ASSIGN_OR_RETURN(bool running, ctx.tasks.any_task_running());
  if (running) return fail("update_busy");
  auto program = find_curl();
  if (!program) return fail("curl_missing");

  BRIMVALE_TRY(updates.forget_all_updates());

  ensure_dir(ctx.dirs.updatesDir);
  struct stat st{};
  if (::lstat(ctx.dirs.updatesDir.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail("path_not_allowed");
  std::error_code ec;
  const fs::path canonicalDir = fs::canonical(ctx.dirs.updatesDir, ec);
  if (ec) return fail("file_write");
  fs::path final = canonicalDir / filename;
  if (::lstat(final.c_str(), &st) == 0) return fail("file_exists");

  BRIMVALE_ASSIGN_OR_RETURN(NewTask created, ctx.tasks.create_task());
  fs::path partial = canonicalDir / (filename + "." + created.id + ".part");
  if (!create_partial(partial)) {
    // Nothing will ever finish this task: it goes, and `unit` returns the
    // operation, so later update calls are not refused as busy.
    (void)ctx.tasks.forget_task(created.id);
    return fail("file_write");
  }
  created.record->set_bytes_total(*size);

  ToolCommand command;
  command.program = std::move(*program);
  command.arguments = update_download_arguments(*size, path_text(partial), url);
  // curl's --max-filesize holds only for a body whose length is announced;
  // one streamed without a length is stopped by the system one byte past
  // the announced size (the byte that shows it is too large), however fast
  // it comes.
  command.fileSizeLimit = *size + 1;
  std::shared_ptr<TaskRecord> task = created.record;
  UpdateJob job{std::move(command), partial,         std::move(final),          std::move(sha256),
                *size,              &updates,        std::move(created.record), std::move(unit)};
  auto answer =
      start_task(ctx.tasks, created.id, task, [job = std::move(job)]() mutable { run_update_job(std::move(job)); });
  // No worker will finish the partial file.
  if (!answer) (void)::unlink(partial.c_str());
  return answer;
}

Result<void> verify_update_file(UpdateRecord& record, const fs::path& updatesDir, std::string_view path) {
  BRIMVALE_ASSIGN_OR_RETURN(std::optional<RememberedUpdate> entry, record.find(path));
  if (!entry) return fail("path_not_allowed");

  const auto parts = path_components(path);
  if (parts.empty() || !is_valid_utf8(parts.back()) || !update_file_name_ok(parts.back())) {
    return fail("path_not_allowed");
  }
  std::error_code ec;
  const fs::path canonicalDir = fs::canonical(updatesDir, ec);
  if (ec || !same_path(std::string_view(canonicalDir.native()), lexical_parent(path))) return fail("path_not_allowed");
  const fs::path canonicalFile = fs::canonical(fs::path(path), ec);
  if (ec || !same_path(std::string_view(canonicalFile.native()), path)) return fail("path_not_allowed");

  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != entry->size) {
    return fail("path_not_allowed");
  }
  const auto digest = file_sha256_hex(fs::path(path));
  if (!digest || *digest != entry->digest) return fail("path_not_allowed");
  return {};
}

RpcOutcome update_open(RpcContext& ctx, UpdateRecord& updates, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(bool running, ctx.tasks.any_task_running());
  if (running) return fail("update_busy");
  BRIMVALE_TRY(ctx.lifecycle.begin_update_apply());
  // "updating" ends when an update.open that got past its gate returns.
  ScopeExit clear([&] { ctx.lifecycle.clear_updating(); });
  BRIMVALE_ASSIGN_OR_RETURN(std::string path, required_text(params, "path"));
  BRIMVALE_TRY(verify_update_file(updates, ctx.dirs.updatesDir, path));
  // The file is the verified installer, but no installer kind is trusted to
  // be opened on this platform.
  return fail("installer_untrusted");
}

MethodRows update_method_rows(UpdateRecord& updates) {
  return {
      {"update.start", [&updates](RpcContext& ctx, const JsonValue& params) { return update_start(ctx, updates, params); }},
      {"update.open", [&updates](RpcContext& ctx, const JsonValue& params) { return update_open(ctx, updates, params); }},
  };
}

}  // namespace brimvale
