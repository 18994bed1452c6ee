// Requests that try to make the real helper misread or overspend: numbers
// whose long exponent hides their size.
#include <gtest/gtest.h>

#include <string>

#include "support/helper_process.h"
#include "support/json_of.h"
#include "support/shared_helper_test.h"

namespace brimvale::testing {
namespace {

class HostileRequests : public SharedHelperTest<HostileRequests> {};

// A number with more exponent digits than the fast reading keeps, its point
// shifted far: stored as what it is, never as a small power of ten.
TEST_F(HostileRequests, LongExponentsAreReadAsTheirValue) {
  const std::string zeros(99977, '0');
  struct Case {
    std::string number;
    const char* stored;
  };
  const Case cases[] = {
      {"0." + zeros + "1e1000000", "null"},  // an overflow: written as null
      {"-0." + zeros + "1e1000000", "null"},
      {"0." + zeros + "1e-1000000", "0"},
      {"0." + zeros + "1e100000", "10000000000000000000000"},  // exactly 1e22
  };
  for (const Case& c : cases) {
    const std::string reply = helper_->rpc("config.set", R"({"patch":{"n":)" + c.number + "}}");
    EXPECT_EQ(json_of(reply).get("result").get("n"), json_of(c.stored)) << c.stored << ": " << reply.substr(0, 200);
    EXPECT_EQ(json_of(helper_->rpc("config.get")).get("result").get("n"), json_of(c.stored)) << c.stored;
  }
}

}  // namespace
}  // namespace brimvale::testing
