// A fixture whose tests share one helper process, started once for the
// suite (`Suite` is the fixture itself, so each suite has its own helper).
#pragma once

#include <gtest/gtest.h>

#include "support/helper_process.h"

namespace brimvale::testing {

template <class Suite>
class SharedHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { helper_ = HelperProcess::start().release(); }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(helper_, nullptr); }

  static inline HelperProcess* helper_ = nullptr;
};

}  // namespace brimvale::testing
