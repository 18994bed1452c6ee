// ctest-resource-lock: default_ports
// ctest-private-namespace
// The single-instance probe against servers that are not this account's
// helper: one of another account that answers like a helper, the whole
// range held by another account, and one that talks on past the 64 KiB the
// probe reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/default_ports.h"
#include "support/helper_process.h"
#include "support/port_file.h"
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

std::unique_ptr<ScriptedServer> server_of(uid_t account, std::string answer, unsigned short port = kFirst) {
  return scripted_server_of(account, port, std::move(answer));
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

TEST_F(ProbeAccounts, ARangeHeldByAnotherAccountLeavesThePortToTheSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another account needs root";
  std::vector<std::unique_ptr<ScriptedServer>> fakes;
  for (unsigned short port = kFirst; port <= kLastDefaultPort; ++port) {
    fakes.push_back(server_of(65534, kHelperAnswer, port));
    ASSERT_TRUE(fakes.back()->listening()) << port;
  }
  auto helper = HelperProcess::start(on_default_range(0));
  ASSERT_TRUE(helper);
  const std::optional<PortFileEntry> entry = wait_for_port_file(*helper);
  ASSERT_TRUE(entry) << helper->stderr_text();
  EXPECT_EQ(entry->pid, helper->pid());
  EXPECT_TRUE(entry->port < kFirst || entry->port > kLastDefaultPort) << entry->port;
  EXPECT_EQ(http_get(entry->port, "/ping").status, 200);
  struct stat st {};
  ASSERT_EQ(::lstat((helper->work_dir() / "helper.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A second start finds the helper through its file, past the fakes.
  ExitedRun again = run_helper_to_exit(on_default_range(0), std::chrono::seconds(10), helper->shared_home());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.xdgOpenCalls, std::vector<std::string>{panel_url(entry->port)});
  EXPECT_TRUE(helper->running());

  // Stopped, it takes its file along.
  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  EXPECT_EQ(helper->wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(std::filesystem::exists(helper->work_dir() / "helper.json"));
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
