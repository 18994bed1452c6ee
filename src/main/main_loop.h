// The helper's main loop: connections are accepted and served by the
// connection threads; the main thread runs the housekeeping tick about
// once a second.
#pragma once

#include <chrono>
#include <functional>

#include "main/connection_threads.h"

namespace brimvale {

inline constexpr std::chrono::seconds kTickInterval{1};

// Starts `threads` on the non-blocking `listen_fd` (retrying every 100 ms
// while no thread can be started), then runs `tick` at least a second
// apart until it returns true.
void run_main_loop(int listen_fd, ConnectionThreads& threads, const std::function<bool()>& tick);

}  // namespace brimvale
