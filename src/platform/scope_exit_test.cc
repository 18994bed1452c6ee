/*
 * Checks that the guard's action runs once on an early return, a normal return and an exception,
 * and not at all after release.
 */
#include "platform/scope_exit.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

int leave_early(bool early, int& runs) {
  ScopeExit count([&] { ++runs; });
  if (early) return 1;
  return 2;
}

TEST(ScopeExitTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  EXPECT_EQ(leave_early(true, runs), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(leave_early(false, runs), 2);
  EXPECT_EQ(runs, 2);
  // The guard is destroyed during unwinding, before the exception is caught, raising the count to
  // 3.
  EXPECT_THROW(
      {
        ScopeExit count([&] { ++runs; });
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 3);
}

TEST(ScopeExitTest, ReleasedGuardDoesNothing) {
  int runs = 0;
  {
    ScopeExit count([&] { ++runs; });
    count.release();
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace brimvale
