#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

// Takes the stop signals for the test's own thread and gives them back.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &old_), 0); }
  void TearDown() override { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  sigset_t old_;
};

TEST_F(StopSignalsTest, EachStopSignalIsReadInsteadOfEndingTheProcess) {
  auto fd = take_stop_signals();
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(read_stop_signal(fd->get()), 0) << "nothing has arrived yet";
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::pthread_kill(::pthread_self(), signal), 0);
    EXPECT_EQ(read_stop_signal(fd->get()), signal);
    EXPECT_EQ(read_stop_signal(fd->get()), 0) << "read once";
  }
  // Several at once: the first is answered and all are taken.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGHUP), 0);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  EXPECT_NE(read_stop_signal(fd->get()), 0);
  EXPECT_EQ(read_stop_signal(fd->get()), 0);
}

}  // namespace
}  // namespace brimvale
