// A local HTTPS server for end-to-end tests that run real curl.
//
// HttpsTestServer starts tests/support/https_server.py (Python's standard
// library) in a directory of the test's own. The script makes a self-signed
// certificate with openssl for the names given, listens on 127.0.0.1 (port
// 443 by default, which is where curl goes for an https URL without a port;
// tests that bind it carry the line "// ctest-resource-lock: port443"),
// records every request and answers as its routes file says. The full
// description of routes and of the request records is at the top of the
// script.
//
// Typical use with the localhost-domain helper binary (curl resolves any
// name under "localhost" to the loopback address by itself):
//
//   auto server = HttpsTestServer::start(tempDir / "https");
//   ASSERT_TRUE(server) << server.error();
//   server->set_routes(R"({"/missing": {"status": 404, "body": "no"}})");
//   // start the helper with CURL_CA_BUNDLE=server->ca_file() in its
//   // environment, then ask it for https://api-test.localhost/missing
//   auto requests = server->requests();  // one JSON text per request
//
// Requests no route matches are answered 200 with a JSON description of the
// request itself, so a test can see what arrived from the answer as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace brimvale::testing {

// The certificate covers these names (and 127.0.0.1): "localhost" and
// "api-" + label + ".localhost" for the labels prod, staging, sandbox, test,
// dev and e2e.
std::vector<std::string> default_https_names();

class HttpsTestServer {
 public:
  struct Options {
    std::uint16_t port = 443;  // 0 picks a free port (for tests that name it)
    std::vector<std::string> names = default_https_names();
    // While another process holds the port the server waits for it (up to
    // 60 s) instead of failing at once.
    std::chrono::milliseconds startTimeout{75000};
  };

  // Starts the server with `dir` as its directory (created if missing) and
  // waits until it listens. The error text says what went wrong.
  static std::expected<HttpsTestServer, std::string> start(const std::filesystem::path& dir);
  static std::expected<HttpsTestServer, std::string> start(const std::filesystem::path& dir,
                                                           const Options& options);

  HttpsTestServer(HttpsTestServer&& other) noexcept;
  HttpsTestServer& operator=(HttpsTestServer&& other) noexcept;
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  // Stops the server (SIGTERM, then SIGKILL if it lingers) and reaps it.
  ~HttpsTestServer();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The server's certificate, which is its own CA: the value for
  // CURL_CA_BUNDLE or curl's --cacert.
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }

  // Replaces the routes (a JSON object text; see the script). Takes effect
  // for the next request the server reads.
  void set_routes(std::string_view jsonText) const;

  // Every request recorded so far, one JSON text each, in arrival order.
  std::vector<std::string> requests() const;
  // Polls until at least `count` requests are recorded or the timeout ends;
  // returns what was recorded.
  std::vector<std::string> wait_for_requests(std::size_t count,
                                             std::chrono::milliseconds timeout) const;

  void stop();

 private:
  HttpsTestServer() = default;
  std::filesystem::path dir_;
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace brimvale::testing
