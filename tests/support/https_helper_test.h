// A fixture for end-to-end tests against real curl: a local HTTPS server
// on 127.0.0.1:443 and the localhost-domain helper trusting its
// certificate. Tests that use it carry the port443 resource lock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

class HttpsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HttpsTestServer::start(scratch_.path() / "https");
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    HelperOptions options;
    options.binary = localhost_helper_binary();
    options.env["CURL_CA_BUNDLE"] = server_->ca_file().string();
    helper_ = HelperProcess::start(options);
    ASSERT_TRUE(helper_);
  }

  TempDir scratch_;
  std::optional<HttpsTestServer> server_;
  std::unique_ptr<HelperProcess> helper_;
};

}  // namespace brimvale::testing
