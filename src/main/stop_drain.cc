#include "main/stop_drain.h"

#include <thread>

namespace brimvale {
namespace {

// Whether nothing runs any more: no active operation (workers hold theirs
// until their very end), or, without the Lifecycle, no running task.
bool drained(Lifecycle& lifecycle, TaskRegistry& tasks) {
  if (Result<bool> idle = lifecycle.with_state([](LifecycleState& s) { return s.active == 0; })) return *idle;
  Result<bool> running = tasks.any_task_running();
  return !running || !*running;
}

}  // namespace

bool drain_for_stop(Lifecycle& lifecycle, TaskRegistry& tasks, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A broken lock admits nothing either; the tasks are still asked to end.
  (void)lifecycle.with_state([](LifecycleState& s) { s.shuttingDown = true; });
  for (;;) {
    (void)tasks.request_cancel_all();  // broken: drained() waits for the tasks alone
    if (drained(lifecycle, tasks)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopDrainPoll);
  }
}

}  // namespace brimvale
