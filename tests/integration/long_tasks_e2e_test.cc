// ctest-resource-lock: port443
// ctest-private-namespace
//
// Uploads and update downloads end to end: the helper built for the product
// domain "localhost" runs real curl against a local HTTPS server on
// 127.0.0.1:443, trusting its certificate through CURL_CA_BUNDLE; the panel's
// side is played through POST /rpc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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


// How soon a cancelled upload must end: the worker sees the cancel within
// 100 ms and kills curl; the rest is slack for a loaded machine. A
// sanitizer build of the helper is slower at everything around it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kCancelBound{1000};
#else
constexpr std::chrono::milliseconds kCancelBound{300};
#endif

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

// The pids of the running children of `parent` whose command name is `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string stat = read_whole_file(it->path() / "stat");
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(static_cast<pid_t>(std::stol(stat)));
    }
  }
  return found;
}

// An upload whose server has gone quiet is still cancelled at once: the
// worker does not sit in a read of curl's progress, which stops with the
// transfer.
TEST_F(LongTasksEndToEnd, StalledUploadIsCancelledPromptly) {
  struct Case {
    const char* what;
    std::string route;
    std::uintmax_t bytes;
    bool readsAll;  // otherwise the stall shows as progress short of the end
  } cases[] = {
      // More than the socket buffers of both ends hold, so curl stalls too.
      {"server stops reading after the first bytes", R"({"stallAfter": 65536})", 64u << 20, false},
      {"server reads everything and never answers", R"({"hang": true})", 200000, true},
  };
  for (const Case& c : cases) {
    const fs::path file = helper_->work_dir() / "tmp" / "take.wav";
    write_file(file, "");
    fs::resize_file(file, c.bytes);  // sparse: nothing to write
    server_->set_routes(R"({"/v1/upload": )" + c.route + "}");
    const std::size_t seen = server_->requests().size();
    const std::string id = start_task(
        "upload.start", R"({"url": "https://api-test.localhost/v1/upload", "filePath": )" + json_quote(file.string()) + "}");
    const std::string get = R"({"taskId": )" + json_quote(id) + "}";

    // The server records the request once it has read all it will read;
    // curl's bar goes quiet about a second later.
    ASSERT_EQ(server_->wait_for_requests(seen + 1, 30s).size(), seen + 1) << c.what;
    std::this_thread::sleep_for(1s);
    const JsonValue stalled = call("task.get", get).get("result");
    ASSERT_EQ(stalled.get("state").as_text(), "running") << c.what << ": " << to_json_text(stalled);
    if (!c.readsAll) {
      ASSERT_LT(stalled.get("bytesDone").as_number().value_or(0), static_cast<double>(c.bytes))
          << c.what << ": the upload never stalled";
    }
    // The cancel comes 2 s after the stall.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(call("task.get", get).get("result").get("state").as_text(), "running") << c.what;
    ASSERT_EQ(children_named(helper_->pid(), "curl").size(), 1u) << c.what;

    EXPECT_EQ(call("task.cancel", get).get("ok"), JsonValue(true)) << c.what;
    const auto cancelled_at = std::chrono::steady_clock::now();
    JsonValue snap;
    while (std::chrono::steady_clock::now() - cancelled_at < 5s) {
      snap = call("task.get", get).get("result");
      if (snap.get("state").as_text() != "running") break;
      std::this_thread::sleep_for(10ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    EXPECT_EQ(snap.get("state").as_text(), "cancelled") << c.what << ": " << to_json_text(snap);
    EXPECT_LT(took, kCancelBound) << c.what;
    EXPECT_EQ(children_named(helper_->pid(), "curl"), std::vector<pid_t>{}) << c.what;
    for (const auto& e : fs::directory_iterator(helper_->work_dir() / "tmp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("upload-")) << c.what << ": " << e.path();
    }
    call("task.forget", get);
  }
}

// Every local account can read a child's argument vector. While curl
// sends the upload (the server holds its answer back), its command line
// holds neither a form field's value nor a panel header; both arrive.
TEST_F(LongTasksEndToEnd, UploadFieldsAndHeadersNeverShowOnCurlsCommandLine) {
  const fs::path file = helper_->work_dir() / "tmp" / "take.wav";
  write_file(file, "RIFF");
  server_->set_routes(R"({"/v1/upload": {"delay": 3, "status": 200, "body": "ok"}})");
  const std::string id = start_task(
      "upload.start", R"({"url": "https://api-test.localhost/v1/upload", "filePath": )" + json_quote(file.string()) +
                          R"(, "fields": {"apiKey": "k3y-s3cret", "note": "line\none \"quoted\""},)"
                          R"( "headers": {"Authorization": "Bearer t0ken-s3cret"}})");
  ASSERT_EQ(server_->wait_for_requests(1, 30s).size(), 1u);
  const auto curls = children_named(helper_->pid(), "curl");
  ASSERT_EQ(curls.size(), 1u);
  const std::string cmdline = read_whole_file("/proc/" + std::to_string(curls[0]) + "/cmdline");
  ASSERT_NE(cmdline.find("/dev/fd/3"), std::string::npos) << cmdline;
  for (const char* secret : {"k3y", "apiKey", "quoted", "t0ken", "Authorization"}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret << " in " << cmdline;
  }

  const JsonValue snap = wait_task(id);
  EXPECT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  const JsonValue got = json_of(server_->requests().at(0));
  const auto* form = got.get("form").as_array();
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->size(), 3u);
  EXPECT_EQ((*form)[0].get("name").as_text(), "apiKey");
  EXPECT_EQ((*form)[0].get("data").as_text(), "k3y-s3cret");
  EXPECT_EQ((*form)[1].get("name").as_text(), "note");
  EXPECT_EQ((*form)[1].get("data").as_text(), "line\none \"quoted\"");
  EXPECT_EQ((*form)[2].get("filename").as_text(), "take.wav");
  std::optional<std::string> auth;
  for (const JsonValue& pair : *got.get("headers").as_array()) {
    if ((*pair.as_array())[0].as_text() == "Authorization") auth = (*pair.as_array())[1].as_text();
  }
  EXPECT_EQ(auth, "Bearer t0ken-s3cret");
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

// A body streamed without a Content-Length passes curl's --max-filesize.
// The download is stopped one byte past the announced size, however fast
// the bytes come: the partial file never holds more.
TEST_F(LongTasksEndToEnd, EndlessDownloadStopsOneBytePastTheAnnouncedSize) {
  const std::string digest = sha256_hex("announced");
  server_->set_routes(R"({"/api/v1/nle/files/)" + digest + R"(": {"endless": true}})");
  const fs::path updates = helper_->work_dir() / "updates";
  const std::string id = start_task("update.start", R"({"url": "https://api-prod.localhost/api/v1/nle/files/)" +
                                                        digest + R"(", "filename": "Brimvale-9.zip", "sha256": ")" +
                                                        digest + R"(", "size": 1000})");
  ASSERT_FALSE(id.empty());
  const fs::path partial = updates / ("Brimvale-9.zip." + id + ".part");
  // Watch the partial file as closely as the test can while the task runs.
  std::uintmax_t largest = 0;
  JsonValue snap;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(partial, ec);
    if (!ec) largest = std::max(largest, size);
    snap = call("task.get", R"({"taskId": )" + json_quote(id) + "}").get("result");
    if (snap.get("state").as_text() != "running") break;
  }
  EXPECT_EQ(snap.get("state").as_text(), "error") << to_json_text(snap);
  EXPECT_EQ(snap.get("error").as_text(), "size_mismatch");
  EXPECT_LE(largest, 1001u);
  EXPECT_TRUE(fs::is_empty(updates));
}

// Two update.start calls at the same moment both passed the check that no
// task runs, and both downloaded. Of calls made together exactly one starts
// a download; the others are busy.
TEST_F(LongTasksEndToEnd, ConcurrentUpdateStartsStartOneDownload) {
  const std::string body = "0123456789";
  const std::string digest = sha256_hex(body);
  // Slow enough that the download still runs while every call is answered.
  server_->set_routes(R"({"/api/v1/nle/files/)" + digest + R"(": {"body": "0123456789", "chunkSize": 1, "chunkDelay": 0.5}})");
  constexpr int kRounds = 4;
  constexpr int kCalls = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string params = R"({"url": "https://api-prod.localhost/api/v1/nle/files/)" + digest +
                               R"(", "filename": "Brimvale-)" + std::to_string(round) + R"(.zip", "sha256": ")" +
                               digest + R"(", "size": 10})";
    std::vector<std::thread> callers;
    std::vector<JsonValue> replies(kCalls);
    std::atomic<int> ready{0};
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        ++ready;
        while (ready < kCalls) std::this_thread::yield();
        replies[i] = json_of(helper_->rpc("update.start", params));
      });
    }
    for (auto& t : callers) t.join();
    std::vector<std::string> ids;
    for (const JsonValue& reply : replies) {
      if (auto taskId = reply.get("result").get("taskId").as_text()) {
        ids.emplace_back(*taskId);
      } else {
        EXPECT_EQ(reply.get("error").as_text(), "update_busy") << to_json_text(reply);
      }
    }
    ASSERT_EQ(ids.size(), 1u) << "round " << round;
    call("task.cancel", R"({"taskId": )" + json_quote(ids[0]) + "}");
    EXPECT_EQ(wait_task(ids[0]).get("state").as_text(), "cancelled");
    call("task.forget", R"({"taskId": )" + json_quote(ids[0]) + "}");
  }
}

}  // namespace
}  // namespace brimvale
