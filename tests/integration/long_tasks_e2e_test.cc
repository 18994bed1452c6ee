// ctest-resource-lock: port443
// ctest-private-namespace
//
// Uploads and update downloads end to end: the helper built for the product
// domain "localhost" runs real curl against a local HTTPS server on
// 127.0.0.1:443, trusting its certificate through CURL_CA_BUNDLE; the panel's
// side is played through POST /rpc.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/json_text.h"
#include "support/helper_process.h"
#include "support/https_helper_test.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "update/sha256.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::json_of;
using testing::read_whole_file;
using testing::write_file;

namespace fs = std::filesystem;
using testing::json_quote;
using namespace std::chrono_literals;
using testing::HelperOptions;
using testing::HelperProcess;
using testing::HttpsTestServer;


class LongTasksEndToEnd : public testing::HttpsHelperTest {
 protected:
  JsonValue call(std::string_view method, const std::string& params) {
    return json_of(helper_->rpc(method, params));
  }

  // Starts a task; its id, or "" with a test failure.
  std::string start_task(std::string_view method, const std::string& params) {
    const JsonValue reply = call(method, params);
    EXPECT_EQ(reply.get("ok"), JsonValue(true)) << to_json_text(reply);
    return std::string(reply.get("result").get("taskId").as_text().value_or(""));
  }

  // Polls task.get until the task leaves "running".
  JsonValue wait_task(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    JsonValue snap;
    while (std::chrono::steady_clock::now() < deadline) {
      snap = call("task.get", R"({"taskId": )" + json_quote(id) + "}").get("result");
      if (snap.get("state").as_text() != "running") return snap;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "task " << id << " still running";
    return snap;
  }

  std::string error_of(std::string_view method, const std::string& params) {
    const JsonValue reply = call(method, params);
    EXPECT_EQ(reply.get("ok"), JsonValue(false)) << to_json_text(reply);
    return std::string(reply.get("error").as_text().value_or(""));
  }
};

TEST_F(LongTasksEndToEnd, UploadSendsTheFormAndEndsWithTheServersAnswer) {
  const fs::path file = helper_->work_dir() / "tmp" / "take.wav";
  const std::string bytes(200000, '\x5a');
  write_file(file, bytes);
  server_->set_routes(R"({"/v1/upload": {"status": 201, "body": "{\"job\":7}"}})");

  const std::string id = start_task(
      "upload.start", R"({"url": "https://api-test.localhost/v1/upload", "filePath": )" + json_quote(file.string()) +
                          R"(, "fields": {"language": "en"}, "headers": {"Authorization": "Bearer abc"}})");
  const JsonValue snap = wait_task(id);
  EXPECT_EQ(to_json_text(snap), R"({"bytesDone":200000,"bytesTotal":200000,"error":null,)"
                                R"("result":{"status":201,"text":"{\"job\":7}"},"state":"done"})");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const JsonValue got = json_of(requests[0]);
  const auto* form = got.get("form").as_array();
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*form)[0].get("name").as_text(), "language");
  EXPECT_EQ((*form)[0].get("data").as_text(), "en");
  EXPECT_EQ((*form)[1].get("name").as_text(), "file");
  EXPECT_EQ((*form)[1].get("filename").as_text(), "take.wav");
  EXPECT_EQ((*form)[1].get("data").as_text(), bytes);
  bool sawAuth = false;
  for (const JsonValue& pair : *got.get("headers").as_array()) {
    if ((*pair.as_array())[0].as_text() == "Authorization") {
      sawAuth = (*pair.as_array())[1].as_text() == "Bearer abc";
    }
  }
  EXPECT_TRUE(sawAuth);
  for (const auto& e : fs::directory_iterator(helper_->work_dir() / "tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("upload-")) << e.path();
  }
}

TEST_F(LongTasksEndToEnd, UpdateIsDownloadedVerifiedAndNeverOpened) {
  const std::string body = "the new installer, byte for byte";
  const std::string digest = sha256_hex(body);
  server_->set_routes(R"({"/api/v1/nle/files/)" + digest + R"(": {"body": )" + json_quote(body) + "}}");
  const std::string params = R"({"url": "https://api-prod.localhost/api/v1/nle/files/)" + digest +
                             R"(", "filename": "Brimvale-1.0.8.zip", "sha256": ")" + digest +
                             R"(", "size": )" + std::to_string(body.size()) + "}";
  const JsonValue snap = wait_task(start_task("update.start", params));
  ASSERT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  const std::string final(snap.get("result").get("path").as_text().value_or(""));
  std::error_code ec;
  EXPECT_EQ(fs::path(final), fs::canonical(helper_->work_dir() / "updates", ec) / "Brimvale-1.0.8.zip");
  EXPECT_EQ(read_whole_file(final), body);
  EXPECT_EQ(snap.get("bytesDone").as_number(), double(body.size()));

  EXPECT_EQ(error_of("update.open", R"({"path": )" + json_quote(final) + "}"), "installer_untrusted");
  const std::string detour =
      fs::path(final).parent_path().string() + "/../updates/Brimvale-1.0.8.zip";
  EXPECT_EQ(error_of("update.open", R"({"path": )" + json_quote(detour) + "}"), "path_not_allowed");

  const JsonValue lease = call("job.begin", "{}").get("result").get("lease");
  EXPECT_EQ(error_of("update.open", R"({"path": )" + json_quote(final) + "}"), "update_busy");
  call("job.end", R"({"lease": )" + to_json_text(lease) + "}");

  std::string changed = body;
  changed.back() ^= 1;
  write_file(final, changed);
  EXPECT_EQ(error_of("update.open", R"({"path": )" + json_quote(final) + "}"), "path_not_allowed");

  // A later update.start that passes its checks removes the earlier download
  // even though it then fails: its own target already exists.
  write_file(fs::path(final).parent_path() / "Brimvale-2.zip", "left by an earlier run");
  EXPECT_EQ(error_of("update.start", R"({"url": "https://api-prod.localhost/api/v1/nle/files/)" + digest +
                                         R"(", "filename": "Brimvale-2.zip", "sha256": ")" + digest +
                                         R"(", "size": 5})"),
            "file_exists");
  EXPECT_FALSE(fs::exists(final));
}

TEST_F(LongTasksEndToEnd, RefusedDownloadsLeaveNothingBehind) {
  const std::string body = "0123456789";
  const std::string digest = sha256_hex(body);
  const std::string path = "/api/v1/nle/files/" + digest;
  struct Case {
    const char* name;
    std::string route;
    const char* error;
  } cases[] = {
      {"404", R"({"status": 404, "body": "gone"})", "network"},
      {"redirect", R"({"status": 302, "location": "https://api-prod.localhost/elsewhere"})", "network"},
      {"short", R"({"body": "01234"})", "size_mismatch"},
      {"other bytes", R"({"body": "9876543210"})", "sha256_mismatch"},
  };
  for (const auto& c : cases) {
    server_->set_routes(R"({")" + path + R"(": )" + c.route + "}");
    const JsonValue snap =
        wait_task(start_task("update.start", R"({"url": "https://api-sandbox.localhost)" + path +
                                                 R"(", "filename": "Brimvale-3.exe", "sha256": ")" + digest +
                                                 R"(", "size": 10})"));
    EXPECT_EQ(snap.get("state").as_text(), "error") << c.name;
    EXPECT_EQ(snap.get("error").as_text(), c.error) << c.name;
    EXPECT_TRUE(fs::is_empty(helper_->work_dir() / "updates")) << c.name;
  }
}

}  // namespace
}  // namespace brimvale
