// The signals that ask the helper to stop (SIGTERM, SIGINT, SIGHUP), read
// as data through a signalfd instead of being handled: the main loop
// watches the descriptor and ends the helper in an orderly way, and no
// work ever runs inside a signal handler.
#pragma once

#include "platform/fd.h"
#include "platform/result.h"

namespace brimvale {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and returns a
// close-on-exec, non-blocking signalfd that becomes readable when one of
// them arrives. Threads started afterwards inherit the mask, so call this
// before any other thread exists: a thread that does not block them would
// still be ended by their default action. Children get an empty mask
// (ChildProcess). Fails with "signalfd_failed", leaving the mask as it was.
Result<UniqueFd> take_stop_signals();

// Reads the signals that arrived on `fd`: the number of the first, or 0
// when none is pending.
int read_stop_signal(int fd) noexcept;

}  // namespace brimvale
