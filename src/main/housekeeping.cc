/*
 * Each tick reads the leases under the Lifecycle lock, lets go of it for the process check, then
 * takes it again to record the outcome and decide on exit. State may change between the two
 * sections, so the second tests everything it relies on afresh. The miss count lives outside the
 * lock and carries over from tick to tick.
 */
#include "main/housekeeping.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "platform/child_process.h"
#include "platform/find_tool.h"

namespace brimvale {

namespace {

bool is_stale(LifecycleState::Instant renewed, LifecycleState::Instant now) {
  return whole_seconds_between(renewed, now) >= kStaleLeaseAge.count();
}

}  // namespace

Housekeeping::Housekeeping(Lifecycle& lifecycle, ResolveGoneCheck resolveGone)
    : lifecycle_(lifecycle), resolveGone_(std::move(resolveGone)) {}

TickDecision Housekeeping::tick(std::uint64_t unixNow, std::uint64_t lastActivity) {
  auto someStale = lifecycle_.with_state([&](LifecycleState& s) {
    const auto now = lifecycle_.now();
    return std::ranges::any_of(s.leases, [&](const auto& lease) { return is_stale(lease.second, now); });
  });
  if (!someStale) return TickDecision::ExitBroken;

  if (!*someStale) {
    resolveMisses_ = 0;
  } else if (resolveGone_()) {
    // Stops at the maximum, since wrapping to 0 would make Resolve count as present again.
    if (resolveMisses_ < std::numeric_limits<unsigned>::max()) ++resolveMisses_;
  } else {
    resolveMisses_ = 0;
  }

  const std::uint64_t idle = unixNow > lastActivity ? unixNow - lastActivity : 0;
  const bool absent = resolveMisses_ >= kResolveAbsentMisses;

  auto exiting = lifecycle_.with_state([&](LifecycleState& s) {
    s.resolveAbsent = absent;
    if (absent && s.active == 0 && !s.updating) {
      const auto now = lifecycle_.now();
      std::erase_if(s.leases, [&](const auto& lease) { return is_stale(lease.second, now); });
    }
    // Leases erased just above no longer hold the helper, so one tick can drop the last lease and
    // exit.
    if (s.shuttingDown || s.updating || s.active != 0 || !s.leases.empty() || idle < kIdleExitSecs) {
      return false;
    }
    // Set in the same locked section as the test, so no operation or lease can slip in between.
    s.shuttingDown = true;
    return true;
  });
  if (!exiting) return TickDecision::ExitBroken;
  return *exiting ? TickDecision::ExitIdle : TickDecision::KeepRunning;
}

bool pgrep_finds_no_resolve() {
  const auto pgrep = find_executable("pgrep");
  if (!pgrep) return false;
  ChildLaunch launch;
  launch.program = pgrep->string();
  launch.arguments = {"-x", "Resolve|resolve"};
  auto child = ChildProcess::start(launch);
  if (!child) return false;
  auto status = child->wait();
  return status && status->exited && status->code == 1;
}

}  // namespace brimvale
