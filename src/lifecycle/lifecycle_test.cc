// ctest-label: threads
#include "lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// A lifecycle on a hand-driven clock with ids "lease-1", "lease-2", ...
struct LifecycleFixture : ::testing::Test {
  Lifecycle::Instant clock{};
  int nextId = 0;
  Lifecycle lifecycle{[this] { return clock; }, [this] { return "lease-" + std::to_string(++nextId); }};

  // A failed read is recorded as a test failure and yields a default state, so the caller never
  // dereferences an empty result.
  LifecycleState current() {
    auto s = lifecycle.state();
    EXPECT_TRUE(s.has_value());
    return s ? *s : LifecycleState{};
  }
  // Sets both flags in one with_state call, so set(false, true) also clears updating. A failed
  // ASSERT_TRUE leaves this helper but not the test that called it.
  void set(bool updating, bool shuttingDown) {
    ASSERT_TRUE(lifecycle.with_state([&](LifecycleState& s) {
      s.updating = updating;
      s.shuttingDown = shuttingDown;
    }));
  }
  // Throws from inside the with_state callback: the exception has to reach the caller, and the
  // lifecycle must count as broken from then on.
  void break_lock() {
    EXPECT_THROW((void)lifecycle.with_state([](LifecycleState&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  }
};

// Shutting down refuses work whatever the caller allows, while updating refuses it unless
// allowDuringUpdate is set: {true, false, true} is admitted, {true, true, true} is not.
TEST_F(LifecycleFixture, GateAdmitsOrRefusesByFlags) {
  struct Case {
    bool updating, shuttingDown, allowDuringUpdate, admitted;
  } cases[] = {
      {false, false, false, true}, {false, false, true, true},  {true, false, false, false},
      {true, false, true, true},   {false, true, false, false}, {false, true, true, false},
      {true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "updating=" << c.updating << " shuttingDown=" << c.shuttingDown
                                    << " allow=" << c.allowDuringUpdate);
    set(c.updating, c.shuttingDown);
    auto r = lifecycle.begin_operation(c.allowDuringUpdate);
    EXPECT_EQ(r.has_value(), c.admitted);
    if (!r) {
      EXPECT_EQ(r.error(), Error{"update_busy"});
    }
    // A refusal is not counted.
    EXPECT_EQ(current().active, c.admitted ? 1u : 0u);
    if (r) lifecycle.end_operation();
    EXPECT_EQ(current().active, 0u);
  }
}

// A surplus end must leave no debt behind: the count goes 0, 0, 1, 2, 1, and the last value would
// be lower if the first call had been remembered.
TEST_F(LifecycleFixture, EndOperationNeverGoesBelowZero) {
  lifecycle.end_operation();
  EXPECT_EQ(current().active, 0u);
  ASSERT_TRUE(lifecycle.begin_operation(false));
  ASSERT_TRUE(lifecycle.begin_operation(true));
  lifecycle.end_operation();
  EXPECT_EQ(current().active, 1u);
}

// An update may start when exactly one operation is active, the caller's own. The obstacles come
// one at a time: count 0, count 2, then count 1 with a lease held, then count 1 while shutting
// down. The final check shows that a successful start leaves the caller's operation counted.
TEST_F(LifecycleFixture, UpdateApplyNeedsOnlyTheCallerActiveAndNoLease) {
  EXPECT_EQ(lifecycle.begin_update_apply().error(), Error{"update_busy"}) << "active 0";
  ASSERT_TRUE(lifecycle.begin_operation(false));
  ASSERT_TRUE(lifecycle.begin_operation(true));
  EXPECT_EQ(lifecycle.begin_update_apply().error(), Error{"update_busy"}) << "active 2";
  lifecycle.end_operation();

  auto lease = lifecycle.begin_lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lifecycle.begin_update_apply().error(), Error{"update_busy"}) << "lease held";
  ASSERT_TRUE(lifecycle.end_lease(*lease));

  set(false, true);
  EXPECT_EQ(lifecycle.begin_update_apply().error(), Error{"update_busy"}) << "shutting down";
  set(false, false);
  EXPECT_FALSE(current().updating);

  ASSERT_TRUE(lifecycle.begin_update_apply());
  EXPECT_TRUE(current().updating);
  EXPECT_EQ(lifecycle.begin_update_apply().error(), Error{"update_busy"}) << "second apply";
  EXPECT_EQ(current().active, 1u);
}

// The operation begun first stays open throughout, because begin_update_apply needs it. The lease
// has to end before the apply, which would otherwise be refused.
TEST_F(LifecycleFixture, WhileUpdatingOnlyExemptWorkAndNoNewLeases) {
  ASSERT_TRUE(lifecycle.begin_operation(false));
  auto held = lifecycle.begin_lease();
  ASSERT_TRUE(held);
  ASSERT_TRUE(lifecycle.end_lease(*held));
  ASSERT_TRUE(lifecycle.begin_update_apply());

  EXPECT_EQ(lifecycle.begin_operation(false).error(), Error{"update_busy"});
  EXPECT_EQ(lifecycle.begin_lease().error(), Error{"update_busy"});
  EXPECT_TRUE(current().leases.empty());
  ASSERT_TRUE(lifecycle.begin_operation(true));
  lifecycle.end_operation();

  lifecycle.clear_updating();
  EXPECT_TRUE(lifecycle.begin_operation(false));
  EXPECT_TRUE(lifecycle.begin_lease());
}

// On the hand-driven clock the first lease starts at 0 s and the second at 10 s; after 290 s more,
// a renewal moves the first to 300 s.
TEST_F(LifecycleFixture, LeasesRenewEndAndRefuse) {
  auto a = lifecycle.begin_lease();
  clock += 10s;
  auto b = lifecycle.begin_lease();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto s = current();
  ASSERT_EQ(s.leases.size(), 2u);
  EXPECT_EQ(s.leases.at(*a), Lifecycle::Instant{});
  EXPECT_EQ(s.leases.at(*b), Lifecycle::Instant{} + 10s);

  clock += 290s;
  ASSERT_TRUE(lifecycle.renew_lease(*a));
  EXPECT_EQ(current().leases.at(*a), Lifecycle::Instant{} + 300s);

  EXPECT_EQ(lifecycle.renew_lease("nope").error(), Error{"job_lease_missing"});
  EXPECT_EQ(lifecycle.renew_lease("").error(), Error{"job_lease_missing"});
  // Ending is forgiving where renewing is not: an unknown id ends successfully but cannot be
  // renewed.
  EXPECT_TRUE(lifecycle.end_lease("nope"));

  ASSERT_TRUE(lifecycle.end_lease(*a));
  EXPECT_EQ(lifecycle.renew_lease(*a).error(), Error{"job_lease_missing"}) << "ended lease";
  EXPECT_EQ(current().leases.size(), 1u);

  set(false, true);
  EXPECT_EQ(lifecycle.begin_lease().error(), Error{"update_busy"});
}

TEST(LifecycleReal, LeaseIdsAre48HexCharacters) {
  Lifecycle lifecycle;
  auto a = lifecycle.begin_lease();
  auto b = lifecycle.begin_lease();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 48u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

// 299999 ms gives 299, so a limit of 300 s is not reached a millisecond early. An end 5 s before
// the start gives 0, not -5.
TEST(WholeSeconds, TruncatesAndNeverGoesNegative) {
  const Lifecycle::Instant t0{};
  EXPECT_EQ(whole_seconds_between(t0, t0 + 299999ms), 299);
  EXPECT_EQ(whole_seconds_between(t0, t0 + 300s), 300);
  EXPECT_EQ(whole_seconds_between(t0 + 5s, t0), 0);
}

// The broken lock takes precedence over the ordinary answers: "x" is an unknown id, for which
// renewing would otherwise report job_lease_missing and ending would succeed.
TEST_F(LifecycleFixture, BrokenLockStopsEveryOperation) {
  break_lock();
  EXPECT_TRUE(lifecycle.broken());
  const Error abort = Error::broken_lock();
  EXPECT_EQ(lifecycle.begin_operation(true).error(), abort);
  EXPECT_EQ(lifecycle.begin_update_apply().error(), abort);
  EXPECT_EQ(lifecycle.begin_lease().error(), abort);
  EXPECT_EQ(lifecycle.renew_lease("x").error(), abort);
  EXPECT_EQ(lifecycle.end_lease("x").error(), abort);
  EXPECT_EQ(lifecycle.resolve_absent().error(), abort);
  EXPECT_EQ(lifecycle.resolve_absent().error().kind, ErrorKind::BrokenLock);
  // The void operations have nothing to report and must not hang or crash.
  lifecycle.end_operation();
  lifecycle.clear_updating();
  // Adopted without a begin, this unit is given back by its destructor at the end of the test, so
  // that path meets the broken lock too.
  OperationUnit unit = OperationUnit::adopt(lifecycle);
}

TEST_F(LifecycleFixture, OperationUnitReturnsItsUnitExactlyOnce) {
  {
    auto unit = OperationUnit::begin(lifecycle, false);
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->owns());
    EXPECT_EQ(current().active, 1u);
    // The two moves leave three objects in scope but a single owner, so leaving the block takes
    // the count from 1 to 0.
    OperationUnit moved = std::move(*unit);
    EXPECT_FALSE(unit->owns());
    EXPECT_EQ(current().active, 1u);
    OperationUnit assigned;
    assigned = std::move(moved);
    EXPECT_EQ(current().active, 1u);
  }
  EXPECT_EQ(current().active, 0u);

  auto early = OperationUnit::begin(lifecycle, false);
  ASSERT_TRUE(early);
  early->reset();
  EXPECT_EQ(current().active, 0u);
  early->reset();
  EXPECT_EQ(current().active, 0u);

  // Assigning over a unit that owns one returns the old unit.
  auto first = OperationUnit::begin(lifecycle, false);
  auto second = OperationUnit::begin(lifecycle, false);
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  EXPECT_EQ(current().active, 1u);

  Lifecycle* owner = first->release();
  EXPECT_EQ(owner, &lifecycle);
  first->reset();
  EXPECT_EQ(current().active, 1u) << "a released unit is the caller's to return";
  lifecycle.end_operation();

  set(true, false);
  auto refused = OperationUnit::begin(lifecycle, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error{"update_busy"});
  EXPECT_EQ(current().active, 0u);
}

// The worker owns the unit through its capture, and mutable lets it move the unit out. Unwinding
// destroys the local owner before the handler runs, which returns the unit. The handler is needed
// because an exception leaving a thread function terminates the process.
TEST_F(LifecycleFixture, UnitHandedToAFailingWorkerIsStillReturned) {
  auto unit = OperationUnit::begin(lifecycle, false);
  ASSERT_TRUE(unit);
  std::thread worker([u = std::move(*unit)]() mutable {
    try {
      OperationUnit mine = std::move(u);
      throw std::runtime_error("worker failed");
    } catch (...) {
    }
  });
  worker.join();
  EXPECT_EQ(current().active, 0u);
  EXPECT_FALSE(lifecycle.broken());
}

}  // namespace
}  // namespace brimvale
