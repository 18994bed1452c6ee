#include "platform/time_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace brimvale {
namespace {

// The first version of the kernel's struct sched_attr (the C library has
// no declaration of it, and the kernel's header clashes with <sched.h>).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

bool read_attr(SchedAttr& attr) {
  attr = SchedAttr{};
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

bool fair_policy(std::uint32_t policy) {
  return policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

}  // namespace

void ask_for_short_time_slices() noexcept {
  SchedAttr attr;
  // A thread someone made real-time keeps what it was given.
  if (!read_attr(attr) || !fair_policy(attr.policy)) return;
  attr.size = sizeof attr;
  attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(kShortTimeSlice).count());
  // Children (curl, ffmpeg) and the threads started from here do not
  // inherit it: they are not waited on by anyone in a hurry.
  attr.flags |= kResetOnFork;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

std::optional<std::chrono::nanoseconds> own_time_slice() noexcept {
  SchedAttr attr;
  if (!read_attr(attr) || !fair_policy(attr.policy) || attr.runtime == 0) return std::nullopt;
  return std::chrono::nanoseconds(attr.runtime);
}

}  // namespace brimvale
