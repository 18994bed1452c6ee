// The test harness around the helper process: a sanitizer finding in the
// helper (which ends it) fails the test that ran it, whatever the test
// itself looked at.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

// A "helper" that ends the way a sanitized helper ends at a finding.
void run_helper_that_reports(const char* report) {
  TempDir dir;
  HelperOptions options;
  options.binary = dir.write_file("helper", std::string("#!/bin/sh\necho '") + report + "' >&2\nexit 66\n", 0755);
  options.waitReady = false;
  auto helper = HelperProcess::start(options);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->wait_exit(std::chrono::seconds(10)), 66);
}

TEST(HelperHarness, ASanitizerFindingInTheHelperFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(run_helper_that_reports("WARNING: ThreadSanitizer: data race (pid=1)"),
                          "ThreadSanitizer: data race");
  EXPECT_NONFATAL_FAILURE(run_helper_that_reports("SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cc:1:2"),
                          "UndefinedBehaviorSanitizer");
}

}  // namespace
}  // namespace brimvale::testing
