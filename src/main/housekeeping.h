// The housekeeping tick's decisions, run by the main loop about once a
// second: whether Resolve must be looked for (only while some lease is
// stale), when Resolve counts as absent, when stale leases are dropped and
// when the helper exits after long idleness.
#pragma once

#include <cstdint>
#include <functional>

#include "lifecycle/lifecycle.h"

namespace brimvale {

// Idle time, in whole seconds, from which the helper exits.
inline constexpr std::uint64_t kIdleExitSecs = 7201;
// Consecutive process checks without Resolve after which it counts as absent.
inline constexpr unsigned kResolveAbsentMisses = 2;

enum class TickDecision {
  KeepRunning,
  // `shuttingDown` is set: close the listener and end with status 0.
  ExitIdle,
  // The Lifecycle lock is broken: end the process with a non-zero status.
  ExitBroken,
};

// Answers true only when the check positively found that no Resolve process
// runs; a check that could not be made answers false.
using ResolveGoneCheck = std::function<bool()>;

class Housekeeping {
 public:
  // Lease ages are measured on `lifecycle`'s clock.
  Housekeeping(Lifecycle& lifecycle, ResolveGoneCheck resolveGone);

  // One tick. `unixNow` and `lastActivity` are Unix seconds (the time of the
  // last authorised request). The Lifecycle lock is held only for two short
  // sections, never while the process check runs.
  TickDecision tick(std::uint64_t unixNow, std::uint64_t lastActivity);

  // Consecutive ticks whose process check found no Resolve.
  unsigned resolve_misses() const { return resolveMisses_; }

 private:
  Lifecycle& lifecycle_;
  ResolveGoneCheck resolveGone_;
  unsigned resolveMisses_ = 0;
};

// The real check: runs `pgrep -x "Resolve|resolve"` (found on PATH) with
// its input empty and its output discarded, and answers true only when it
// exits normally with status 1 (no such process).
bool pgrep_finds_no_resolve();

}  // namespace brimvale
