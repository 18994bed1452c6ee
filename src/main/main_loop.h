// The helper's main loop: it waits on the listener, the stop signal and the
// next housekeeping tick together, accepts every connection that is
// pending and hands each to a thread of its own.
#pragma once

#include <chrono>
#include <functional>

#include "http/connection_threads.h"

namespace brimvale {

inline constexpr std::chrono::seconds kTickInterval{1};
// The pause after an accept error other than "nothing pending", or after a
// connection for which no thread could be started.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// The scheduler time slice the loop asks for, which every connection
// thread inherits (see main_loop.cc).
inline constexpr std::chrono::nanoseconds kShortTimeSlice{100'000};

enum class LoopEnd {
  Tick,        // the tick decided that the helper ends
  StopSignal,  // a stop signal arrived on the stop descriptor
};

// Accepts connections from the non-blocking `listen_fd` (each close-on-exec
// and blocking) and starts a thread of `threads` for each; runs `tick` at
// least a second apart until it returns true, or until the signalfd
// `stop_fd` (see platform/stop_signals.h; -1 for none) becomes readable,
// whose signals are then read. Connections then still pending stay in the
// listen queue; threads already started go on serving.
LoopEnd run_main_loop(int listen_fd, ConnectionThreads& threads, int stop_fd, const std::function<bool()>& tick);

}  // namespace brimvale
