#include "lifecycle/lifecycle.h"

#include "platform/random.h"

namespace brimvale {

namespace {

// Lease ids are 24 random bytes as 48 lowercase hex characters.
constexpr std::size_t kLeaseIdBytes = 24;

Error update_busy() { return Error{"update_busy"}; }

}  // namespace

std::int64_t whole_seconds_between(LifecycleState::Instant since, LifecycleState::Instant now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

Lifecycle::Lifecycle()
    : Lifecycle([] { return std::chrono::steady_clock::now(); }, [] { return random_hex(kLeaseIdBytes); }) {}

Lifecycle::Lifecycle(Clock clock, IdSource leaseIds) : clock_(std::move(clock)), leaseIds_(std::move(leaseIds)) {}

Result<void> Lifecycle::begin_operation(bool allowDuringUpdate) {
  auto admitted = with_state([&](LifecycleState& s) {
    if (s.shuttingDown || (s.updating && !allowDuringUpdate)) return false;
    ++s.active;
    return true;
  });
  if (!admitted) return fail(admitted.error());
  if (!*admitted) return fail(update_busy());
  return {};
}

void Lifecycle::end_operation() {
  // With the lock broken nothing is admitted any more: no count to keep.
  (void)with_state([](LifecycleState& s) {
    if (s.active > 0) --s.active;
  });
}

Result<void> Lifecycle::begin_update_apply() {
  auto started = with_state([](LifecycleState& s) {
    if (s.shuttingDown || s.updating || s.active != 1 || !s.leases.empty()) return false;
    s.updating = true;
    return true;
  });
  if (!started) return fail(started.error());
  if (!*started) return fail(update_busy());
  return {};
}

void Lifecycle::clear_updating() {
  // With the lock broken nothing is admitted any more: no flag to keep.
  (void)with_state([](LifecycleState& s) { s.updating = false; });
}

Result<std::string> Lifecycle::begin_lease() {
  // The id is drawn before the lock is taken, which keeps the section short;
  // an id drawn for a refused call is simply dropped.
  std::string id = leaseIds_();
  auto held = with_state([&](LifecycleState& s) {
    if (s.shuttingDown || s.updating) return false;
    s.leases.insert_or_assign(id, clock_());
    return true;
  });
  if (!held) return fail(held.error());
  if (!*held) return fail(update_busy());
  return id;
}

Result<void> Lifecycle::renew_lease(std::string_view id) {
  auto renewed = with_state([&](LifecycleState& s) {
    auto it = s.leases.find(id);
    if (it == s.leases.end()) return false;
    it->second = clock_();
    return true;
  });
  if (!renewed) return fail(renewed.error());
  if (!*renewed) return fail("job_lease_missing");
  return {};
}

Result<void> Lifecycle::end_lease(std::string_view id) {
  return with_state([&](LifecycleState& s) {
    auto it = s.leases.find(id);
    if (it != s.leases.end()) s.leases.erase(it);
  });
}

Result<bool> Lifecycle::resolve_absent() {
  return with_state([](LifecycleState& s) { return s.resolveAbsent; });
}

Result<LifecycleState> Lifecycle::state() {
  return with_state([](LifecycleState& s) { return s; });
}

Result<OperationUnit> OperationUnit::begin(Lifecycle& lifecycle, bool allowDuringUpdate) {
  BRIMVALE_TRY(lifecycle.begin_operation(allowDuringUpdate));
  return OperationUnit(&lifecycle);
}

void OperationUnit::reset() noexcept {
  Lifecycle* lifecycle = std::exchange(lifecycle_, nullptr);
  if (lifecycle == nullptr) return;
  try {
    lifecycle->end_operation();
  } catch (...) {
    // Locking can only fail on a system error; the unit is lost then, which
    // is all that can be done from a destructor.
  }
}

}  // namespace brimvale
