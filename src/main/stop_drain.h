// The helper's end on a stop signal (SIGTERM, SIGINT, SIGHUP): the work
// under way is brought to an end the way "task.cancel" ends a task, so no
// child and no partial output is left behind, within a bound that lets the
// process end within a second.
#pragma once

#include <chrono>

#include "lifecycle/lifecycle.h"
#include "rpc/task_registry.h"

namespace brimvale {

// How long the stop waits for the work under way, and how often it looks.
inline constexpr std::chrono::milliseconds kStopDrainBound{800};
inline constexpr std::chrono::milliseconds kStopDrainPoll{10};

// Sets shuttingDown, so that no operation begins any more, then asks every
// task whose worker may still run to cancel (each worker then kills its
// child, removes its partial output and returns its operation unit) and
// waits until no operation is active, or until `bound` has passed. Tasks
// created meanwhile by calls admitted earlier are asked as well. Answers
// whether everything ended in time. With the Lifecycle lock broken it waits
// for the tasks alone.
bool drain_for_stop(Lifecycle& lifecycle, TaskRegistry& tasks, std::chrono::milliseconds bound = kStopDrainBound);

}  // namespace brimvale
