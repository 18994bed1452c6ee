// ctest-resource-lock: default_ports
// ctest-private-namespace
// The single-instance probe against servers that are not this account's
// helper: one of another account that answers like a helper, and one that
// talks on past the 64 KiB the probe reads.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/default_ports.h"
#include "support/helper_process.h"
#include "support/raw_http.h"
#include "support/scripted_server.h"

namespace brimvale::testing {
namespace {

constexpr unsigned short kFirst = kFirstDefaultPort;

class ProbeAccounts : public DefaultPortsTest {};
constexpr std::size_t kProbeReadLimit = 64 * 1024;

const std::string kHelperAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 33\r\nConnection: close\r\n\r\n"
    R"({"app":"brimvale-resolve-helper"})";

// What follows the id in the answer: its closing quote and brace.
constexpr std::size_t kAfterId = 2;

HelperOptions on_default_range(unsigned short expect_port) {
  HelperOptions options;
  options.fixedPort = false;
  options.expectPort = expect_port;
  options.args = {};  // a found helper would get the browser sent to it
  return options;
}

// A server whose listening socket the given account owns (the kernel takes
// a socket's owner from the file-system uid of the thread creating it).
std::unique_ptr<ScriptedServer> server_of(uid_t account, std::string answer) {
  const uid_t before = static_cast<uid_t>(::setfsuid(account));
  auto server = std::make_unique<ScriptedServer>(kFirst, std::move(answer));
  (void)::setfsuid(before);
  return server;
}

TEST_F(ProbeAccounts, AnotherAccountsServerIsNoHelperWhateverItAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another account needs root";
  auto other = server_of(65534, kHelperAnswer);
  ASSERT_TRUE(other->listening());
  auto helper = HelperProcess::start(on_default_range(kFirst + 1));
  ASSERT_TRUE(helper);
  EXPECT_EQ(http_get(kFirst + 1, "/ping").status, 200);
  EXPECT_TRUE(helper->running());
}

TEST_F(ProbeAccounts, OwnServerCountsOnlyWithTheIdInTheFirst64KiB) {
  struct Case {
    const char* what;
    std::size_t filler;
    bool found;
  } cases[] = {
      {"the id ends at the limit", kProbeReadLimit - kHelperAnswer.size() + kAfterId, true},
      {"the id ends one byte past the limit", kProbeReadLimit - kHelperAnswer.size() + kAfterId + 1, false},
  };
  for (const Case& c : cases) {
    auto own = server_of(::geteuid(), std::string(c.filler, ' ') + kHelperAnswer);
    ASSERT_TRUE(own->listening()) << c.what;
    if (c.found) {
      ExitedRun run = run_helper_to_exit(on_default_range(0));
      EXPECT_EQ(run.status, 0) << c.what;
      EXPECT_EQ(run.xdgOpenCalls, std::vector<std::string>{"http://127.0.0.1:47821/open"}) << c.what;
    } else {
      auto helper = HelperProcess::start(on_default_range(kFirst + 1));
      ASSERT_TRUE(helper) << c.what;
      EXPECT_TRUE(helper->running()) << c.what;
    }
  }
}

}  // namespace
}  // namespace brimvale::testing
