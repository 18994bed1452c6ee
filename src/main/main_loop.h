// The helper's main loop: connections are accepted and served by the
// connection threads; the main thread runs the housekeeping tick about
// once a second and watches for a stop signal in between.
#pragma once

#include <chrono>
#include <functional>

#include "http/connection_threads.h"

namespace brimvale {

inline constexpr std::chrono::seconds kTickInterval{1};

enum class LoopEnd {
  Tick,        // the tick decided that the helper ends
  StopSignal,  // a stop signal arrived on the stop descriptor
};

// Starts `threads` on the non-blocking `listen_fd` (retrying every 100 ms
// while no thread can be started), then runs `tick` at least a second
// apart until it returns true, or until the signalfd `stop_fd` (see
// platform/stop_signals.h; -1 for none) becomes readable, whose signals are
// then read. The threads go on serving: stopping them is the caller's.
LoopEnd run_main_loop(int listen_fd, ConnectionThreads& threads, int stop_fd, const std::function<bool()>& tick);

}  // namespace brimvale
