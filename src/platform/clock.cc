/*
 * Reads the real-time clock; a failed read gives 0, like a pre-epoch time.
 */
#include "platform/clock.h"

#include <time.h>

namespace brimvale {

std::uint64_t unix_now_secs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace brimvale
