// POST /rpc through the real binary: the reply envelope byte for byte, the
// routing of unknown names, the reading of required parameters and the job
// lease and task methods.
#include <gtest/gtest.h>

#include <string>

#include "support/helper_process.h"
#include "support/shared_helper_test.h"
#include "support/raw_http.h"

namespace brimvale::testing {
namespace {

class RpcJobs : public SharedHelperTest<RpcJobs> {};

// The bodies are posted raw, because `rpc` would wrap them in a well-formed envelope. A method
// that is absent, not text or in the wrong case counts as unknown. An empty `taskId` counts as
// given, while the number 5 counts as missing. Forgetting a task or ending a lease that does not
// exist succeeds, but renewing such a lease fails.
TEST_F(RpcJobs, EnvelopeBytesAndCodes) {
  struct Case {
    std::string_view body;
    std::string_view reply;
  } cases[] = {
      {R"({"method":"ping"})", R"({"error":"unknown_method","ok":false})"},
      {R"({"method":""})", R"({"error":"unknown_method","ok":false})"},
      {R"({"method":"Task.get","params":{"taskId":"x"}})", R"({"error":"unknown_method","ok":false})"},
      {R"({"method":5})", R"({"error":"unknown_method","ok":false})"},
      {R"({"params":{"taskId":"x"}})", R"({"error":"unknown_method","ok":false})"},
      {R"({"method":"task.get","params":{"taskId":5}})", R"({"error":"missing_taskId","ok":false})"},
      {R"({"method":"task.get","params":{"taskId":""}})", R"({"ok":true,"result":{"state":"missing"}})"},
      {R"({"method":"task.cancel","params":{"taskId":"nope"}})", R"({"ok":true,"result":{"state":"missing"}})"},
      {R"({"method":"task.forget","params":{"taskId":"nope"}})", R"({"ok":true,"result":{"ok":true}})"},
      {R"({"method":"task.forget"})", R"({"error":"missing_taskId","ok":false})"},
      {R"({"method":"job.renew","params":{"lease":"nope"}})", R"({"error":"job_lease_missing","ok":false})"},
      {R"({"method":"job.end","params":{"lease":"nope"}})", R"({"ok":true,"result":{"ok":true}})"},
      {R"({"method":"job.renew","params":null})", R"({"error":"missing_lease","ok":false})"},
      {R"({"method":"job.renew","params":["nope"]})", R"({"error":"missing_lease","ok":false})"},
      {R"({"method":"job.end","params":7})", R"({"error":"missing_lease","ok":false})"},
      {R"({"method":"task.get","params":{"taskId":"x"},"id":1,"jsonrpc":"2.0"})",
       R"({"ok":true,"result":{"state":"missing"}})"},
  };
  for (const Case& c : cases) {
    HttpReply reply = helper_->rpc_call(c.body);
    // Refusals also come with status 200; only the body tells them from successes.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << c.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
}

TEST_F(RpcJobs, LeaseLifeThroughTheEndpoint) {
  const std::string begun = helper_->rpc("job.begin", "null");
  // Fatal, because the `substr` below relies on this prefix being there.
  ASSERT_TRUE(begun.starts_with(R"({"ok":true,"result":{"lease":")")) << begun;
  // The prefix is 30 characters long, and the lease is the 48 after it.
  const std::string lease = begun.substr(std::string_view(R"({"ok":true,"result":{"lease":")").size(), 48);
  // Putting the reply together again proves the length: a lease of 50 digits would leave two over
  // and the texts would differ.
  EXPECT_EQ(begun, R"({"ok":true,"result":{"lease":")" + lease + R"("}})");
  EXPECT_EQ(lease.find_first_not_of("0123456789abcdef"), std::string::npos) << lease;
  EXPECT_NE(helper_->rpc("job.begin", "[]"), begun) << "every lease is new";

  const std::string params = R"({"lease":")" + lease + R"("})";
  EXPECT_EQ(helper_->rpc("job.renew", params), R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(helper_->rpc("job.end", params), R"({"ok":true,"result":{"ok":true}})");
  // Only this renewal proves that the lease is gone, since `job.end` answers ok for an unknown
  // lease too.
  EXPECT_EQ(helper_->rpc("job.renew", params), R"({"error":"job_lease_missing","ok":false})");
}

// No script is started in this test, so the name is routed to the bridge and finds nobody there.
TEST_F(RpcJobs, PingWithNoResolveSessionIsOffline) {
  EXPECT_EQ(helper_->rpc("resolve.ping", "{}"), R"({"error":"bridge_offline","ok":false})");
}

}  // namespace
}  // namespace brimvale::testing
