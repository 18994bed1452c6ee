// Whether the kernel keeps a time slice of a thread's own, for tests of the
// threads that ask for short ones (older kernels ignore the asking).
#pragma once

namespace brimvale::testing {

// True when a thread that asks for short time slices runs in them; asked on
// a thread of its own, so the caller's slice stays as it was.
bool short_time_slices_kept();

}  // namespace brimvale::testing
