/*
 * Drives Housekeeping::tick against a real Lifecycle whose clock moves only when a test advances
 * it, so lease ages are exact to the millisecond. Idle time is passed in separately as Unix
 * seconds, which lets a test age leases and idleness independently. The last tests run the real
 * process check against scripts named pgrep placed on PATH.
 */
#include "main/housekeeping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// A lifecycle on a hand-driven monotonic clock and a scripted process check
// that records how often it ran.
struct TickFixture : ::testing::Test {
  Lifecycle::Instant mono{};
  int nextId = 0;
  Lifecycle lifecycle{[this] { return mono; }, [this] { return "lease-" + std::to_string(++nextId); }};
  bool resolveGone = false;
  int checks = 0;
  // Declared after lifecycle because it keeps a reference to it.
  Housekeeping housekeeping{lifecycle, [this] {
                              ++checks;
                              return resolveGone;
                            }};
  // Unix seconds; the last authorised request was at 1000.
  std::uint64_t lastActivity = 1000;

  TickDecision tick_at_idle(std::uint64_t idle) { return housekeeping.tick(lastActivity + idle, lastActivity); }
  TickDecision tick() { return tick_at_idle(10); }
  // Falls back to a default state when the lock is broken, so an expectation of empty or false
  // fields also holds in that case.
  LifecycleState current() { return lifecycle.state().value_or(LifecycleState{}); }
  std::string lease() { return lifecycle.begin_lease().value_or(""); }
};

TEST_F(TickFixture, ProcessCheckRunsOnlyOnceSomeLeaseIs300SecondsOld) {
  lease();
  // At the first tick the leases are 299 s and 0 s old. After 999 ms the older one is at 299.999
  // s, which still counts as 299 whole seconds; the last 1 ms brings it to 300.
  mono += 299s;
  lease();
  EXPECT_EQ(tick(), TickDecision::KeepRunning);
  mono += 999ms;
  EXPECT_EQ(tick(), TickDecision::KeepRunning);
  EXPECT_EQ(checks, 0) << "299.999 s is not stale";
  mono += 1ms;
  EXPECT_EQ(tick(), TickDecision::KeepRunning);
  EXPECT_EQ(checks, 1);
}

// With resolveGone already true, a check that ran by mistake would show up as a miss.
TEST_F(TickFixture, NoLeasesNoCheck) {
  resolveGone = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(), TickDecision::KeepRunning);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(housekeeping.resolve_misses(), 0u);
  EXPECT_FALSE(current().resolveAbsent);
}

TEST_F(TickFixture, TwoMissesInARowDropStaleLeasesAndKeepFreshOnes) {
  const std::string stale = lease();
  mono += 300s;
  const std::string fresh = lease();
  resolveGone = true;

  EXPECT_EQ(tick(), TickDecision::KeepRunning);
  EXPECT_EQ(housekeeping.resolve_misses(), 1u);
  EXPECT_FALSE(current().resolveAbsent);
  EXPECT_EQ(current().leases.size(), 2u) << "one miss is not enough";

  EXPECT_EQ(tick(), TickDecision::KeepRunning);
  EXPECT_EQ(housekeeping.resolve_misses(), 2u);
  const LifecycleState s = current();
  EXPECT_TRUE(s.resolveAbsent);
  ASSERT_EQ(s.leases.size(), 1u);
  EXPECT_TRUE(s.leases.contains(fresh));
  // The dropped lease cannot be revived by renewing it; its holder gets an error.
  EXPECT_EQ(lifecycle.renew_lease(stale).error(), Error{"job_lease_missing"});
}

TEST_F(TickFixture, AMissThenAHitStartsTheCountAgain) {
  lease();
  mono += 300s;
  resolveGone = true;
  // The sequence is miss, hit, miss: the count goes 1, 0, 1 and never reaches the 2 needed for
  // absence.
  tick();
  resolveGone = false;
  tick();
  EXPECT_EQ(housekeeping.resolve_misses(), 0u);
  resolveGone = true;
  tick();
  EXPECT_EQ(housekeeping.resolve_misses(), 1u);
  EXPECT_FALSE(current().resolveAbsent);
  EXPECT_EQ(current().leases.size(), 1u);
}

TEST_F(TickFixture, StaleLeaseStaysWhileResolveRuns) {
  const std::string id = lease();
  // The lease ages from 1 to 50 s here, so none of these ticks runs the check. An idle time of
  // 8000 s is past the exit limit, which leaves the lease as the only thing keeping the helper
  // running.
  for (int i = 0; i < 50; ++i) {
    mono += 1s;
    EXPECT_EQ(tick_at_idle(8000), TickDecision::KeepRunning);
  }
  // The lease is now 350 s old, so each of the five ticks below runs the check, which gives the
  // count of 5.
  mono += 300s;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tick_at_idle(8000), TickDecision::KeepRunning);
  EXPECT_EQ(checks, 5);
  EXPECT_EQ(current().leases.size(), 1u);
  EXPECT_FALSE(current().resolveAbsent);
  EXPECT_TRUE(lifecycle.renew_lease(id)) << "a stale lease is still renewable";
}

TEST_F(TickFixture, StaleLeasesStayWhileWorkIsActiveOrAnUpdateApplies) {
  lease();
  mono += 400s;
  resolveGone = true;
  // An operation in progress blocks the dropping of leases but not the counting of misses, so
  // resolveAbsent still becomes true on the second tick.
  ASSERT_TRUE(lifecycle.begin_operation(false));
  tick();
  tick();
  EXPECT_TRUE(current().resolveAbsent);
  EXPECT_EQ(current().leases.size(), 1u) << "active is 1";
  lifecycle.end_operation();

  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.updating = true; }));
  tick();
  EXPECT_EQ(current().leases.size(), 1u) << "updating";
  lifecycle.clear_updating();
  // One tick is enough: the misses kept adding up during the holds, so the count is already past 2
  // when the update flag clears.
  tick();
  EXPECT_TRUE(current().leases.empty());
}

TEST_F(TickFixture, ResolveReturningClearsAbsent) {
  lease();
  mono += 300s;
  ASSERT_TRUE(lifecycle.begin_operation(false));  // keeps the lease
  resolveGone = true;
  tick();
  tick();
  EXPECT_TRUE(current().resolveAbsent);
  // The lease is still there and stale, so the flag is cleared by a check that finds Resolve, not
  // by the path for no stale leases.
  resolveGone = false;
  tick();
  EXPECT_FALSE(current().resolveAbsent);
}

TEST_F(TickFixture, ExitsOnlyAfter7201IdleSecondsWithNothingHeld) {
  EXPECT_EQ(tick_at_idle(7200), TickDecision::KeepRunning);
  EXPECT_FALSE(current().shuttingDown);
  EXPECT_EQ(tick_at_idle(7201), TickDecision::ExitIdle);
  EXPECT_TRUE(current().shuttingDown);
  // Once shuttingDown is set, new operations and leases are refused, so no work can start while
  // the process is ending.
  EXPECT_EQ(lifecycle.begin_operation(true).error(), Error{"update_busy"});
  EXPECT_EQ(lifecycle.begin_lease().error(), Error{"update_busy"});
}

TEST_F(TickFixture, LastActivityInTheFutureCountsAsNoIdleTime) {
  EXPECT_EQ(housekeeping.tick(5, 1000000), TickDecision::KeepRunning);
}

TEST_F(TickFixture, NoExitWhileALeaseOperationOrUpdateIsHeld) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*hold)(Lifecycle&);
  } cases[] = {
      {"lease", [](Lifecycle& l) { (void)l.begin_lease(); }},
      {"active operation", [](Lifecycle& l) { (void)l.begin_operation(true); }},
      {"updating", [](Lifecycle& l) { (void)l.with_state([](LifecycleState& s) { s.updating = true; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own lifecycle, so a hold from one case cannot keep the next one running.
    // The idle time of 100000 s would otherwise lead to an exit.
    Lifecycle own{[this] { return mono; }, [] { return std::string("id"); }};
    Housekeeping hk{own, [] { return false; }};
    c.hold(own);
    EXPECT_EQ(hk.tick(lastActivity + 100000, lastActivity), TickDecision::KeepRunning);
    EXPECT_FALSE(own.state()->shuttingDown);
  }
}

TEST_F(TickFixture, LeaseDroppedOnceResolveQuitThenIdleExit) {
  lease();
  mono += 300s;
  resolveGone = true;
  EXPECT_EQ(tick_at_idle(9000), TickDecision::KeepRunning) << "first miss";
  EXPECT_EQ(tick_at_idle(9000), TickDecision::ExitIdle) << "second miss drops the lease, then idle exit";
}

TEST_F(TickFixture, BrokenLifecycleLockEndsTheProcess) {
  // An exception escaping the callback breaks the lock but still reaches the caller. The next tick
  // then gets no value from with_state.
  EXPECT_THROW((void)lifecycle.with_state([](LifecycleState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(tick(), TickDecision::ExitBroken);
}

// Only a normal exit with status 1 ("no such process") counts as Resolve
// gone; anything else, a missing program included, counts as running.
TEST(ProcessCheck, OnlyExitStatusOneMeansGone) {
  const testing::TempDir dir;
  // PATH belongs to the whole process, so it is put back after the loop; the next test needs it to
  // find the real pgrep.
  const std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  struct Case {
    const char* name;
    const char* script;  // nullptr: no pgrep on PATH
    bool gone;
  } cases[] = {
      {"status 1 with the expected arguments",
       "[ \"$1\" = -x ] && [ \"$2\" = 'Resolve|resolve' ] && [ $# -eq 2 ] && exit 1; exit 0", true},
      {"status 0", "exit 0", false},
      {"status 2", "exit 2", false},
      {"killed by a signal", "kill -9 $$", false},
      {"not executable", "", false},
      {"missing", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH holds just this one directory, so neither the system's pgrep nor one from an earlier
    // case can be found.
    const std::filesystem::path bin = dir / c.name;
    std::filesystem::create_directories(bin);
    if (c.script != nullptr) {
      // The empty script is written without execute permission, which gives a pgrep that exists
      // but cannot be run.
      testing::write_file(bin / "pgrep", "#!/bin/sh\n" + std::string(c.script) + "\n",
                          *c.script != '\0' ? 0755 : 0644);
    }
    ::setenv("PATH", bin.c_str(), 1);
    // In the first case the script exits with 1 only for exactly the two expected arguments and
    // with 0 otherwise, so a changed command line shows up as "not gone".
    EXPECT_EQ(pgrep_finds_no_resolve(), c.gone);
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

// Needs pgrep installed, since a missing program answers false.
TEST(ProcessCheck, RealPgrepAnswersWithoutHanging) {
  // Whatever runs on this machine, the check must come back; a Resolve
  // process is not expected on a build machine.
  EXPECT_TRUE(pgrep_finds_no_resolve());
}

}  // namespace
}  // namespace brimvale
