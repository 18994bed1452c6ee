// The helper's main loop: accept connections on the listener and, about
// once a second, run the housekeeping tick.
#pragma once

#include <chrono>
#include <functional>

#include "main/connection_threads.h"

namespace brimvale {

inline constexpr std::chrono::milliseconds kAcceptPollWait{25};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
inline constexpr std::chrono::seconds kTickInterval{1};

// Runs until `tick` returns true. `listen_fd` must be non-blocking. Each
// accepted connection (close-on-exec, blocking) goes to `threads`; one
// whose thread cannot be started is closed, and the loop pauses 100 ms and
// goes on. Accept errors pause 25 ms (nothing pending) or 100 ms.
void run_accept_loop(int listen_fd, ConnectionThreads& threads, const std::function<bool()>& tick);

// Raises the soft limit of open files to the hard limit.
void raise_open_file_limit() noexcept;

}  // namespace brimvale
