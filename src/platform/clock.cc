#include "platform/clock.h"

#include <time.h>

namespace brimvale {

std::uint64_t unix_now_secs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::uint64_t monotonic_now_ms() {
  auto since = MonotonicClock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace brimvale
