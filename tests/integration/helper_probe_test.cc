// ctest-resource-lock: default_ports
// ctest-private-namespace
// The single-instance probe over the default port range 47821-47830.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/startup.h"
#include "support/default_ports.h"
#include "support/helper_process.h"
#include "support/port_file.h"
#include "support/raw_http.h"
#include "support/scripted_server.h"

namespace brimvale::testing {
namespace {

// Starts real helpers while ports of the default range are free, held by another helper or held by
// foreign servers, and checks where each one ends up. A start that finds a helper ends with status
// 0 and points at it; otherwise it serves on a free port of the range, or on one from the system
// when the range is full. Starts that should end use run_helper_to_exit, the others
// HelperProcess::start. The ports are real and fixed, so each must be released before the next
// start that needs it.
constexpr unsigned short kFirst = kFirstDefaultPort;

class HelperProbe : public DefaultPortsTest {};

// Builds a start without a port setting. Zero as expect_port is used where no particular port can
// be named: when the run ends by itself or the system picks the port. Passing empty args drops
// --no-browser, so the opener may run.
HelperOptions on_default_range(unsigned short expect_port, std::vector<std::string> args = {"--no-browser"}) {
  HelperOptions options;
  options.fixedPort = false;
  options.expectPort = expect_port;
  options.args = std::move(args);
  return options;
}

TEST_F(HelperProbe, FindsARunningHelperAndSendsTheBrowserThere) {
  HelperOptions first;
  // Port 47823 leaves the first two ports of the range empty, so the probe has to go on past them
  // to find this helper.
  first.env["BRIMVALE_HELPER_PORT"] = std::to_string(kFirst + 2);
  auto running = HelperProcess::start(first);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->port(), kFirst + 2);

  ExitedRun with_browser = run_helper_to_exit(on_default_range(0, {}));
  EXPECT_EQ(with_browser.status, 0);
  EXPECT_EQ(with_browser.xdgOpenCalls, std::vector<std::string>{"http://127.0.0.1:47823/open"});
  EXPECT_EQ(with_browser.out, "");
  EXPECT_EQ(with_browser.err, "Brimvale helper: already running on http://127.0.0.1:47823/open\n");

  ExitedRun without = run_helper_to_exit(on_default_range(0));
  EXPECT_EQ(without.status, 0);
  EXPECT_TRUE(without.xdgOpenCalls.empty());
  EXPECT_EQ(without.out, "");
  EXPECT_EQ(without.err, "Brimvale helper: already running on http://127.0.0.1:47823/open\n");
  // Being found must not disturb the helper that was there first.
  EXPECT_TRUE(running->running());

  // A fixed port that is busy ends with status 1 even though a helper runs.
  HelperOptions fixed;
  fixed.env["BRIMVALE_HELPER_PORT"] = std::to_string(kFirst + 2);
  ExitedRun busy = run_helper_to_exit(fixed);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "Brimvale helper: no free local port\n");
}

TEST_F(HelperProbe, AnswersWithoutTheIdAreNoHelper) {
  // An HTTP reply alone does not make a helper. In the second answer the space after \xff also
  // ends the hex escape, which would otherwise take in the "b" that follows.
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      // The id, but not as UTF-8 text.
      "HTTP/1.1 200 OK\r\n\r\n\xff brimvale-resolve-helper",
      "",
  };
  for (const std::string& answer : answers) {
    // Holds the first port, so the helper must take 47822. Server and helper are both destroyed at
    // the end of each round, which frees their ports for the next.
    ScriptedServer other(kFirst, answer);
    ASSERT_TRUE(other.listening());
    auto helper = HelperProcess::start(on_default_range(kFirst + 1));
    ASSERT_TRUE(helper) << answer;
    // Shows that the helper did ask this server, and did not merely fail to bind its port.
    EXPECT_GE(other.connections(), 1);
    EXPECT_EQ(http_get(kFirst + 1, "/ping").status, 200);
  }
}

TEST_F(HelperProbe, InvalidPortSettingsAreNamedAndFallBackToTheRange) {
  // The whole text must be a decimal port number: 65536 is one above the largest, and a sign,
  // space, letter or hex prefix in these places spoils it. The newline is shown as \x0a, so the
  // message stays on one line.
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {
      {"", R"("")"},       {"65536", R"("65536")"}, {"-1", R"("-1")"},     {"12a", R"("12a")"},
      {" 80", R"(" 80")"}, {"0x50", R"("0x50")"},   {"++1", R"("++1")"}, {"80\n", R"("80\x0a")"},
  };
  for (const Case& c : cases) {
    HelperOptions options = on_default_range(kFirst);
    options.env["BRIMVALE_HELPER_PORT"] = c.value;
    auto helper = HelperProcess::start(options);
    ASSERT_TRUE(helper) << "'" << c.value << "'";
    EXPECT_EQ(http_get(kFirst, "/ping").status, 200) << c.value;
    EXPECT_EQ(helper->stderr_text(), std::string("Brimvale helper: ignoring BRIMVALE_HELPER_PORT=") + c.shown +
                                         " (not a port number); using the default range\n"
                                         "Brimvale helper: serving http://127.0.0.1:47821/open\n");
  }
  // Unset, nothing is said about it.
  auto helper = HelperProcess::start(on_default_range(kFirst));
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->stderr_text(), "Brimvale helper: serving http://127.0.0.1:47821/open\n");
}

TEST_F(HelperProbe, AllPortsBusyLeavesThePortToTheSystem) {
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  // Covers the ten ports 47821 to 47830; the servers stay alive to the end of the test, so none
  // becomes free during the start.
  for (unsigned short port = kFirst; port < kFirst + 10; ++port) {
    servers.push_back(std::make_unique<ScriptedServer>(port, "HTTP/1.1 404 Not Found\r\n\r\n"));
    ASSERT_TRUE(servers.back()->listening()) << port;
  }
  auto helper = HelperProcess::start(on_default_range(0, {}));
  ASSERT_TRUE(helper);
  // The system chose the port, so the test learns it from the port file; the pid check below makes
  // sure that this helper wrote the entry.
  const std::optional<PortFileEntry> entry = wait_for_port_file(*helper);
  ASSERT_TRUE(entry) << helper->stderr_text();
  EXPECT_EQ(entry->pid, helper->pid());
  EXPECT_TRUE(entry->port < kFirst || entry->port > kLastDefaultPort) << entry->port;
  EXPECT_EQ(http_get(entry->port, "/ping").status, 200);
  EXPECT_EQ(helper->stderr_text(), "Brimvale helper: serving " + panel_url(entry->port) + "\n");
  EXPECT_EQ(helper->wait_for_stand_in_calls("xdg-open", 1), std::vector<std::string>{panel_url(entry->port)});
  // Exactly one connection means that each port was asked once and none was skipped.
  for (const auto& server : servers) EXPECT_EQ(server->connections(), 1) << server->port();
}

}  // namespace
}  // namespace brimvale::testing
