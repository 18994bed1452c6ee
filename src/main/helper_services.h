// The process-wide records of the helper (the gate, the task registry, the
// registered sources, the settings, the update record, the bridge) and the
// route services over them.
#pragma once

#include <cstdint>

#include "main/helper_state.h"
#include "platform/dir_layout.h"

namespace brimvale {

class HelperServices : public RouteServices {
 public:
  // One housekeeping tick; true when the helper is to exit now.
  virtual bool housekeeping_tick(HelperState& state) = 0;
};

// Builds the records for a helper serving on `port`. They live until the
// process ends.
HelperServices* make_helper_services(const DirLayout& dirs, std::uint16_t port);

}  // namespace brimvale
