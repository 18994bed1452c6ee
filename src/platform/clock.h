// Clocks. The wall clock in whole Unix seconds is for idle times, file ages
// and names; intervals (lease ages, timeouts) use the monotonic clock, which
// does not jump when the system time is set.
#pragma once

#include <chrono>
#include <cstdint>

namespace brimvale {

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped; 0 when the
// clock is set before the epoch.
std::uint64_t unix_now_secs();

// The monotonic clock (steady, unaffected by setting the time).
using MonotonicClock = std::chrono::steady_clock;

}  // namespace brimvale
