// Real curl against a local HTTPS server on a free port, for unit tests of
// task workers that run curl, and the thread such a worker runs on. A mixin
// of test fixtures; it joins the worker when it goes. Header-only: the test
// executables that include it link the libraries it names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "rpc/tool_runner.h"
#include "support/https_server.h"
#include "support/task_env.h"

namespace brimvale::testing {

class CurlServerRig {
 protected:
  ~CurlServerRig() {
    if (worker_.joinable()) worker_.join();
  }

  // Starts the server with its files under `dir`, has curl trust its
  // certificate and finds curl.
  ::testing::AssertionResult start_curl_server(const std::filesystem::path& dir) {
    auto server = HttpsTestServer::start(dir, {.port = 0});
    if (!server) return ::testing::AssertionFailure() << server.error();
    server_.emplace(std::move(*server));
    ca_.emplace("CURL_CA_BUNDLE", server_->ca_file().string());
    auto curl = find_curl();
    if (!curl) return ::testing::AssertionFailure() << "no curl: " << curl.error().code;
    curl_ = *curl;
    return ::testing::AssertionSuccess();
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  std::optional<HttpsTestServer> server_;
  std::optional<ScopedEnv> ca_;
  std::string curl_;
  std::thread worker_;
};

}  // namespace brimvale::testing
