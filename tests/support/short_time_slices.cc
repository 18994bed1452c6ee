/*
 * Sets and reads back the slice on a temporary thread; the join makes `kept` ready to return.
 */
#include "support/short_time_slices.h"

#include <chrono>
#include <thread>

#include "platform/time_slice.h"

namespace brimvale::testing {

bool short_time_slices_kept() {
  bool kept = false;
  std::thread([&] {
    ask_for_short_time_slices();
    kept = own_time_slice() == std::chrono::nanoseconds(kShortTimeSlice);
  }).join();
  return kept;
}

}  // namespace brimvale::testing
