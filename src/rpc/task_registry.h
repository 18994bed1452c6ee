// The table of long-running tasks (uploads, audio decodes, update
// downloads). Each task is a TaskRecord shared between the registry and the
// task's worker thread; the record lives as long as either holds it.
//
// Lock order: the registry lock may be held while one record lock is taken
// (snapshot, cancel, any-running); a record lock is never held while the
// registry lock is taken. Workers take only their own record's lock, so
// forgetting a task never waits for its worker. Neither lock is ever held
// together with the Lifecycle lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "platform/breakable_mutex.h"
#include "platform/result.h"

namespace brimvale {

enum class TaskState { Running, Done, Error, Cancelled };

// "running", "done", "error" or "cancelled".
std::string_view task_state_text(TaskState state);

// One task's progress and outcome. A task starts "running" and its own
// worker moves it to exactly one of "done", "error" or "cancelled".
//
// The operations for task bodies each take the record lock for their own
// short section. When the lock was left broken they do nothing, and
// cancel_requested() answers true so that the body stops its work.
class TaskRecord {
 public:
  TaskRecord() = default;
  TaskRecord(const TaskRecord&) = delete;
  TaskRecord& operator=(const TaskRecord&) = delete;

  void set_bytes_total(std::uint64_t n);
  // Any value, also one above bytesTotal.
  void set_bytes_done(std::uint64_t n);
  bool cancel_requested();

  // state = "done", result = `result`.
  void finish(JsonValue result);
  // bytesDone = `bytesDone` and finish(result) in one locked section, so a
  // reader never sees "done" with the progress of before.
  void finish_with_bytes(JsonValue result, std::uint64_t bytesDone);
  // state = "error", error = `code`.
  void fail(std::string code);
  // As fail(), but only while the state is still "running".
  void fail_if_running(std::string code);
  // state = "cancelled".
  void mark_cancelled();

  // Sets cancelRequested ("task.cancel").
  Result<void> request_cancel();
  // {"bytesDone","bytesTotal","error","result","state"}; fails with
  // Error::broken_lock() when the record lock is broken.
  Result<JsonValue> snapshot();
  Result<TaskState> state();

  // For tests of what follows a failed holder.
  void break_lock_for_test() { mutex_.mark_broken(); }

 private:
  BreakableMutex mutex_;
  TaskState state_ = TaskState::Running;
  std::optional<std::string> error_;
  JsonValue result_;
  std::uint64_t bytesDone_ = 0;
  std::uint64_t bytesTotal_ = 0;
  bool cancelRequested_ = false;
};

struct NewTask {
  std::string id;
  std::shared_ptr<TaskRecord> record;
};

class TaskRegistry {
 public:
  using IdSource = std::function<std::string()>;

  // Task ids of 12 random bytes in hex.
  TaskRegistry();
  // For tests: a chosen id source.
  explicit TaskRegistry(IdSource taskIds);

  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // A new "running" record under a new id (an entry already under the same
  // id is replaced and released); the reference is the worker's.
  Result<NewTask> create_task();

  // The snapshot of `id`, or {"state":"missing"} when it is not held.
  Result<JsonValue> task_snapshot(std::string_view id);
  // Sets cancelRequested of `id`; a missing id is not an error.
  Result<void> request_cancel(std::string_view id);
  // Drops the registry's reference to `id`; a missing id is not an error.
  Result<void> forget_task(std::string_view id);
  // Whether any held record is still "running".
  Result<bool> any_task_running();
  // Sets cancelRequested of every record whose worker may still run, the
  // forgotten ones included (the helper's stop on a signal).
  Result<void> request_cancel_all();

  // For tests of what follows a failed holder.
  void break_lock_for_test() { mutex_.mark_broken(); }

 private:
  IdSource taskIds_;
  BreakableMutex mutex_;
  std::map<std::string, std::shared_ptr<TaskRecord>, std::less<>> tasks_;
  // Every record created that is still alive (its worker or the table
  // holds it); the expired ones are dropped as new ones come.
  std::vector<std::weak_ptr<TaskRecord>> created_;
};

}  // namespace brimvale
