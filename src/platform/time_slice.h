// Short scheduler time slices for a thread that mostly waits and then has
// to answer at once. On a busy machine a woken thread otherwise waits for
// the running one's slice to end (milliseconds); one that asked for a
// shorter slice than the running thread's may take the processor on waking.
// Its share of the processor stays what it was.
#pragma once

#include <chrono>
#include <optional>

namespace brimvale {

// The shortest slice the kernel grants a thread of its own.
inline constexpr std::chrono::microseconds kShortTimeSlice{100};

// Asks for kShortTimeSlice for the calling thread, keeping its policy and
// nice value. Threads and processes it starts afterwards get the default
// slice again. A kernel without slices of a thread's own ignores it.
void ask_for_short_time_slices() noexcept;

// The slice the kernel gives the calling thread, or nothing where it does
// not tell.
std::optional<std::chrono::nanoseconds> own_time_slice() noexcept;

}  // namespace brimvale
