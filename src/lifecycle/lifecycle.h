// The helper's life record: the operation gate every request and task passes,
// the job leases that keep the helper alive while the panel works, and the
// flags for an update being applied, Resolve's absence and shutdown.
//
// Everything sits behind one BreakableMutex (the Lifecycle lock), which is
// always taken alone: no other lock of the helper is held while it is held,
// and no other lock is taken under it. A holder that leaves by an exception
// breaks the lock; every later operation then fails with
// Error::broken_lock() (its request ends unanswered) or, for the void
// operations, does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/breakable_mutex.h"
#include "platform/result.h"

namespace brimvale {

// A lease counts as stale once this many whole seconds have passed since it
// was last renewed.
inline constexpr std::chrono::seconds kStaleLeaseAge{300};

// The fields guarded by the Lifecycle lock.
struct LifecycleState {
  using Instant = std::chrono::steady_clock::time_point;
  // Lease id -> instant of "job.begin" or of the latest renewal.
  std::map<std::string, Instant, std::less<>> leases;
  // Requests being served plus tasks whose worker has not ended.
  std::uint64_t active = 0;
  bool updating = false;       // "update.open" is checking an installer
  bool resolveAbsent = false;  // written only by the housekeeping tick
  bool shuttingDown = false;   // set by the housekeeping tick or a stop signal
};

// Whole seconds from `since` to `now`, 0 when `now` is earlier.
std::int64_t whole_seconds_between(LifecycleState::Instant since, LifecycleState::Instant now);

class Lifecycle {
 public:
  using Instant = LifecycleState::Instant;
  using Clock = std::function<Instant()>;
  using IdSource = std::function<std::string()>;

  // The real monotonic clock and lease ids of 24 random bytes in hex.
  Lifecycle();
  // For tests: a chosen clock and id source.
  Lifecycle(Clock clock, IdSource leaseIds);

  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Admits one operation: refuses with "update_busy" when shutting down, or
  // when an update is being applied and `allowDuringUpdate` is false;
  // otherwise counts it in `active`. A refusal changes nothing.
  Result<void> begin_operation(bool allowDuringUpdate);
  // Returns one unit taken by a successful begin_operation. Never lowers
  // `active` below 0.
  void end_operation();

  // The gate of "update.open": refuses with "update_busy" when shutting
  // down, already updating, when `active` is not exactly 1 (the calling
  // request) or when any lease is held; otherwise sets `updating`.
  Result<void> begin_update_apply();
  // Clears `updating`; called once after a successful begin_update_apply.
  void clear_updating();

  // "job.begin": refuses with "update_busy" when shutting down or updating;
  // otherwise holds a new lease renewed now and returns its id.
  Result<std::string> begin_lease();
  // "job.renew": "job_lease_missing" unless `id` is held.
  Result<void> renew_lease(std::string_view id);
  // "job.end": drops `id` if held; an unknown id is not an error.
  Result<void> end_lease(std::string_view id);

  Result<bool> resolve_absent();

  // A copy of the fields, for tests and diagnostics.
  Result<LifecycleState> state();

  // The clock lease ages are measured on.
  Instant now() const { return clock_(); }

  // Runs `fn(LifecycleState&)` under the lock and returns what it returns;
  // fails with Error::broken_lock() when the lock is broken. An exception
  // from `fn` breaks the lock and propagates. Used by the housekeeping tick,
  // which owns the decisions about leases and exit.
  template <class F>
  auto with_state(F&& fn) -> Result<std::invoke_result_t<F, LifecycleState&>> {
    auto guard = mutex_.lock();
    if (!guard) return fail(Error::broken_lock());
    if constexpr (std::is_void_v<std::invoke_result_t<F, LifecycleState&>>) {
      std::forward<F>(fn)(state_);
      return {};
    } else {
      return std::forward<F>(fn)(state_);
    }
  }

  bool broken() const { return mutex_.broken(); }

 private:
  Clock clock_;
  IdSource leaseIds_;
  BreakableMutex mutex_;
  LifecycleState state_;
};

// Owns one successful begin_operation and returns it (end_operation) when
// destroyed, so a unit handed to a worker comes back however the worker
// ends. Movable; an empty unit owns nothing.
class OperationUnit {
 public:
  OperationUnit() = default;
  // begin_operation(allowDuringUpdate); the unit on success, its error
  // otherwise (nothing to return then).
  static Result<OperationUnit> begin(Lifecycle& lifecycle, bool allowDuringUpdate);
  // Takes over a unit already counted by a successful begin_operation.
  static OperationUnit adopt(Lifecycle& lifecycle) { return OperationUnit(&lifecycle); }

  OperationUnit(OperationUnit&& other) noexcept : lifecycle_(std::exchange(other.lifecycle_, nullptr)) {}
  OperationUnit& operator=(OperationUnit&& other) noexcept {
    if (this != &other) {
      reset();
      lifecycle_ = std::exchange(other.lifecycle_, nullptr);
    }
    return *this;
  }
  OperationUnit(const OperationUnit&) = delete;
  OperationUnit& operator=(const OperationUnit&) = delete;
  ~OperationUnit() { reset(); }

  bool owns() const { return lifecycle_ != nullptr; }
  // Returns the unit now (end_operation); afterwards the unit is empty.
  void reset() noexcept;
  // Gives up ownership without returning the unit: the caller now owes the
  // end_operation. Returns the lifecycle it belonged to (null when empty).
  Lifecycle* release() noexcept { return std::exchange(lifecycle_, nullptr); }

 private:
  explicit OperationUnit(Lifecycle* lifecycle) : lifecycle_(lifecycle) {}
  Lifecycle* lifecycle_ = nullptr;
};

}  // namespace brimvale
