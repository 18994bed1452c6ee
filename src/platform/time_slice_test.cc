#include "platform/time_slice.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "support/short_time_slices.h"

namespace brimvale {
namespace {

const std::optional<std::chrono::nanoseconds> kShort = std::chrono::nanoseconds(kShortTimeSlice);

// Runs `body` on a thread of its own, so the test's thread keeps its slice.
template <typename Body>
void on_new_thread(Body body) {
  std::thread(body).join();
}

TEST(TimeSlice, AskedForOnAThreadKeepingItsNiceValue) {
  on_new_thread([] {
    // A niced helper stays niced: asking must not reset it to 0.
    const id_t self = static_cast<id_t>(::gettid());
    const int niced = std::min(::getpriority(PRIO_PROCESS, self) + 3, 19);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, self, niced), 0);
    ask_for_short_time_slices();
    EXPECT_EQ(::getpriority(PRIO_PROCESS, self), niced);
  });
}

TEST(TimeSlice, ThreadsAndProcessesStartedAfterwardsGetTheDefault) {
  if (!testing::short_time_slices_kept()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  on_new_thread([] {
    ask_for_short_time_slices();
    on_new_thread([] { EXPECT_NE(own_time_slice(), kShort); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(own_time_slice() == kShort ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The asking thread itself keeps it.
    EXPECT_EQ(own_time_slice(), kShort);
  });
}

}  // namespace
}  // namespace brimvale
