/*
 * Keeps the progress and outcome of background tasks, so that a worker can write them while other
 * threads poll or cancel by id. The registry maps ids to shared records: a call finds the record
 * under the registry lock, and the record then guards its own fields with a second lock.
 * Cancelling only raises a flag; the worker polls it and sets the final state itself. A lock left
 * broken becomes an error for callers of the registry, while the worker's setters silently do
 * nothing.
 */
#include "rpc/task_registry.h"

#include <utility>

#include "platform/random.h"

namespace brimvale {

namespace {

// Task ids are 12 random bytes as 24 lowercase hex characters.
constexpr std::size_t kTaskIdBytes = 12;

JsonValue missing_snapshot() { return object_from_pairs({{"state", "missing"}}); }

}  // namespace

std::string_view task_state_text(TaskState state) {
  switch (state) {
    case TaskState::Running:
      return "running";
    case TaskState::Done:
      return "done";
    case TaskState::Error:
      return "error";
    case TaskState::Cancelled:
      return "cancelled";
  }
  return "running";
}

void TaskRecord::set_bytes_total(std::uint64_t n) {
  if (auto guard = mutex_.lock()) bytesTotal_ = n;
}

void TaskRecord::set_bytes_done(std::uint64_t n) {
  if (auto guard = mutex_.lock()) bytesDone_ = n;
}

bool TaskRecord::cancel_requested() {
  auto guard = mutex_.lock();
  return !guard || cancelRequested_;
}

// Neither checks the current state nor clears error_, so the worker must report one outcome only:
// after fail(), the snapshot would show "done" beside the old error.
void TaskRecord::finish(JsonValue result) {
  if (auto guard = mutex_.lock()) {
    state_ = TaskState::Done;
    result_ = std::move(result);
  }
}

void TaskRecord::finish_with_bytes(JsonValue result, std::uint64_t bytesDone) {
  // Sets the fields here rather than through set_bytes_done() and finish(), which lock separately
  // and would let a snapshot fall between them.
  if (auto guard = mutex_.lock()) {
    bytesDone_ = bytesDone;
    state_ = TaskState::Done;
    result_ = std::move(result);
  }
}

void TaskRecord::fail(std::string code) {
  if (auto guard = mutex_.lock()) {
    state_ = TaskState::Error;
    error_ = std::move(code);
  }
}

void TaskRecord::fail_if_running(std::string code) {
  if (auto guard = mutex_.lock()) {
    // Test and change share one locked section, so an outcome that the task body has already
    // reported is kept.
    if (state_ != TaskState::Running) return;
    state_ = TaskState::Error;
    error_ = std::move(code);
  }
}

void TaskRecord::mark_cancelled() {
  if (auto guard = mutex_.lock()) state_ = TaskState::Cancelled;
}

Result<void> TaskRecord::request_cancel() {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  cancelRequested_ = true;
  return {};
}

Result<JsonValue> TaskRecord::snapshot() {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  // The counters go out as doubles, which hold every whole number up to 2^53 exactly; larger
  // counts may be rounded.
  return object_from_pairs({
      {"state", task_state_text(state_)},
      {"bytesDone", static_cast<double>(bytesDone_)},
      {"bytesTotal", static_cast<double>(bytesTotal_)},
      {"result", result_},
      {"error", error_ ? JsonValue(*error_) : JsonValue()},
  });
}

Result<TaskState> TaskRecord::state() {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  return state_;
}

TaskRegistry::TaskRegistry() : TaskRegistry([] { return random_hex(kTaskIdBytes); }) {}

TaskRegistry::TaskRegistry(IdSource taskIds) : taskIds_(std::move(taskIds)) {}

Result<NewTask> TaskRegistry::create_task() {
  // The id source runs before the registry lock is taken, so threads creating tasks at the same
  // time may call it at once, and it must allow that.
  NewTask task{taskIds_(), std::make_shared<TaskRecord>()};
  std::shared_ptr<TaskRecord> replaced;
  {
    auto guard = mutex_.lock();
    if (!guard) return std::unexpected(Error::broken_lock());
    // Without this sweep created_ would grow by one entry for every task ever started.
    std::erase_if(created_, [](const std::weak_ptr<TaskRecord>& r) { return r.expired(); });
    created_.push_back(task.record);
    auto [it, inserted] = tasks_.try_emplace(task.id, task.record);
    if (!inserted) replaced = std::exchange(it->second, task.record);
  }
  // A replaced record is released here, outside the lock.
  return task;
}

Result<JsonValue> TaskRegistry::task_snapshot(std::string_view id) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return missing_snapshot();
  return it->second->snapshot();
}

Result<void> TaskRegistry::request_cancel(std::string_view id) {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {};
  return it->second->request_cancel();
}

Result<void> TaskRegistry::forget_task(std::string_view id) {
  // Declared outside the locked block so that, if this is the last reference, the record is
  // destroyed after the lock is released.
  std::shared_ptr<TaskRecord> dropped;
  {
    auto guard = mutex_.lock();
    if (!guard) return std::unexpected(Error::broken_lock());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return {};
    dropped = std::move(it->second);
    tasks_.erase(it);
  }
  return {};
}

Result<bool> TaskRegistry::any_task_running() {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  for (auto& [id, record] : tasks_) {
    // A broken record reached before a running one fails the whole query, since its state cannot
    // be told.
    BRIMVALE_ASSIGN_OR_RETURN(TaskState state, record->state());
    if (state == TaskState::Running) return true;
  }
  return false;
}

Result<void> TaskRegistry::request_cancel_all() {
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(Error::broken_lock());
  for (const std::weak_ptr<TaskRecord>& held : created_) {
    // lock() gives null for a record whose holders are gone, and otherwise keeps the record alive
    // during the call.
    if (std::shared_ptr<TaskRecord> record = held.lock()) (void)record->request_cancel();  // a broken record ends its worker anyway
  }
  return {};
}

}  // namespace brimvale
