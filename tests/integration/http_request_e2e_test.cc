// ctest-resource-lock: port443
// ctest-private-namespace
//
// "http.request" end to end: the helper built for the product domain
// "localhost" runs real curl against a local HTTPS server on 127.0.0.1:443
// (curl resolves api-<label>.localhost to the loopback address by itself),
// trusting the server's certificate through CURL_CA_BUNDLE.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "json/json_text.h"
#include "support/helper_process.h"
#include "support/https_helper_test.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::json_of;
using testing::read_whole_file;

using namespace std::chrono_literals;
using testing::HelperOptions;
using testing::HelperProcess;
using testing::HttpsTestServer;

// The value of the first header `name` in a recorded request.
std::optional<std::string> header_of(const JsonValue& request, std::string_view name) {
  // A request without a header list leaves this pointer null, which reads as "header absent", the
  // same as a name that isn't found.
  const JsonValue::Array* headers = request.get("headers").as_array();
  if (!headers) return std::nullopt;
  for (const JsonValue& pair : *headers) {
    const JsonValue::Array* kv = pair.as_array();
    // Names are compared exactly, case included, so a lookup of "accept" would miss "Accept". A
    // matching header whose value isn't text gives an empty string, which stays distinct from
    // nullopt.
    if (kv && kv->size() == 2 && (*kv)[0].as_text() == name) return std::string((*kv)[1].as_text().value_or(""));
  }
  return std::nullopt;
}

// The direct children of `pid` (all its threads).
std::vector<pid_t> children_of(pid_t pid) {
  // The kernel lists a child under the thread that started it, so the lists of all the task
  // directories are joined. A process that has already gone gives an empty result.
  std::vector<pid_t> out;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream list(read_whole_file(taskDir + "/" + e->d_name + "/children"));
    // Extraction fails at the end of the list, so an empty or unreadable children file adds
    // nothing.
    for (pid_t child; list >> child;) out.push_back(child);
  }
  ::closedir(dir);
  return out;
}

// Calls that should succeed as RPCs go through request(), even where the HTTP exchange itself
// fails: a timeout or a closed port still has "ok" true and carries its error inside "result".
class HttpRequestEndToEnd : public testing::HttpsHelperTest {
 protected:
  // The result of one "http.request" call; fails the test on an RPC error.
  JsonValue request(std::string_view params) {
    JsonValue reply = json_of(helper_->rpc("http.request", params));
    // EXPECT, since the ASSERT macros return without a value and can't be used in a function that
    // returns one.
    EXPECT_EQ(reply.get("ok"), JsonValue(true)) << to_json_text(reply);
    return reply.get("result");
  }

};

TEST_F(HttpRequestEndToEnd, RequestsArriveAsSent) {
  struct Case {
    const char* params;
    const char* method;
    const char* target;
    const char* contentType;  // nullptr: none sent
    const char* body;
  } cases[] = {
      {R"({"url":"https://api-test.localhost/v1/items?x=1"})", "GET", "/v1/items?x=1", nullptr, ""},
      {R"({"url":"https://api-prod.localhost/v1/items","method":"post","json":{"b":[1,"é"],"a":null}})",
       "POST", "/v1/items", "application/json", R"({"a":null,"b":[1,"é"]})"},
      {R"({"url":"https://api-sandbox.localhost/token","method":"put","form":{"b":"x y","a":1,"c":"&="}})",
       "PUT", "/token", "application/x-www-form-urlencoded", "a=&b=x%20y&c=%26%3D"},
      {R"({"url":"https://api-test.localhost/q?filter[name]=a&pick={a,b}"})", "GET",
       "/q?filter[name]=a&pick={a,b}", nullptr, ""},
  };
  // Recorded requests pile up across the cases, so this is both the count before a call and the
  // index of the request that call adds: the first case waits for 1 and reads entry 0.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    JsonValue result = request(c.params);
    EXPECT_EQ(result.get("status"), JsonValue(200)) << c.params;
    auto recorded = server_->wait_for_requests(seen + 1, 5s);
    // This has to stop the test, as the index on the next line would otherwise run past the end.
    ASSERT_EQ(recorded.size(), seen + 1) << c.params;  // exactly one request each
    JsonValue got = json_of(recorded[seen++]);
    EXPECT_EQ(got.get("method").as_text(), c.method) << c.params;
    // Curl by itself would expand {a,b} into two requests and take [name] for a range; the last
    // case shows that the target arrives literally, and once.
    EXPECT_EQ(got.get("target").as_text(), c.target) << c.params;
    // Object keys arrive sorted, so "b" before "a" in the params comes out as "a" before "b". In a
    // form, a space becomes %20 rather than a plus sign.
    EXPECT_EQ(got.get("body").as_text(), c.body) << c.params;
    EXPECT_EQ(header_of(got, "User-Agent"), "Brimvale-Resolve/1.0.7");
    EXPECT_EQ(header_of(got, "Accept"), "application/json");
    // The null case needs its own branch: comparing the optional string with a null char pointer
    // would read through that pointer.
    if (c.contentType) EXPECT_EQ(header_of(got, "Content-Type"), c.contentType) << c.params;
    else EXPECT_EQ(header_of(got, "Content-Type"), std::nullopt) << c.params;
    // The echo route answers with the description of the request itself.
    EXPECT_EQ(json_of(result.get("text").as_text().value_or("")).get("target"), got.get("target"));
  }
}

TEST_F(HttpRequestEndToEnd, PanelHeadersArriveButNeverShowOnCurlsCommandLine) {
  server_->set_routes(R"({"/slow": {"delay": 3, "body": "late"}})");
  // The call blocks until the answer comes, so it runs on another thread while this one inspects
  // the processes. If an ASSERT below returns early, the future's destructor still waits for the
  // call, so the captured fixture isn't left behind.
  auto call = std::async(std::launch::async, [&] {
    return request(R"({"url":"https://api-test.localhost/slow",
      "headers":{"Authorization":"Bearer s3cret-token","X-Trace":"t1","X-Bad":"a\nb"}})");
  });
  // A recorded request proves that curl has started and sent its headers, so the 3 s delay is the
  // time left for looking at its command line.
  auto recorded = server_->wait_for_requests(1, 10s);
  ASSERT_EQ(recorded.size(), 1u);
  // The server holds its answer back, so curl is still running now.
  std::vector<std::string> cmdlines;  // of the helper's curl children
  for (pid_t child : children_of(helper_->pid())) {
    std::string cmdline = read_whole_file("/proc/" + std::to_string(child) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the text before the first one is the
    // program. The whole string is kept for the searches below.
    std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.ends_with("/curl")) cmdlines.push_back(cmdline);
  }
  ASSERT_EQ(cmdlines.size(), 1u);
  // Curl reads headers from a file when given "@" and a path; here that file is its inherited
  // descriptor 3.
  EXPECT_NE(cmdlines[0].find("@/dev/fd/3"), std::string::npos);
  EXPECT_EQ(cmdlines[0].find("s3cret"), std::string::npos) << cmdlines[0];
  EXPECT_EQ(cmdlines[0].find("X-Trace"), std::string::npos);

  JsonValue result = call.get();
  EXPECT_EQ(to_json_text(result), R"({"status":200,"text":"late"})");
  JsonValue got = json_of(recorded[0]);
  EXPECT_EQ(header_of(got, "Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(header_of(got, "X-Trace"), "t1");
  // The JSON escape in "a\nb" decodes to a real line break. Only that header is dropped; the
  // request and its other headers still go out.
  EXPECT_EQ(header_of(got, "X-Bad"), std::nullopt);
}

TEST_F(HttpRequestEndToEnd, ErrorStatusesAndBodiesPassThrough) {
  server_->set_routes(R"({
    "/missing": {"status": 404, "body": "{\"error\":\"nope\"}"},
    "/broken": {"status": 500, "body": "trailing line\n"},
    "/bytes": {"status": 201, "bodyHex": "6f6bff0a"}
  })");
  EXPECT_EQ(to_json_text(request(R"({"url":"https://api-test.localhost/missing"})")),
            R"({"status":404,"text":"{\"error\":\"nope\"}"})");
  EXPECT_EQ(to_json_text(request(R"({"url":"https://api-test.localhost/broken","method":"delete"})")),
            R"({"status":500,"text":"trailing line\n"})");
  // The byte ff can't occur in UTF-8, so it comes back as U+FFFD, written here as EF BF BD, while
  // "ok" and the newline around it survive.
  EXPECT_EQ(to_json_text(request(R"({"url":"https://api-test.localhost/bytes"})")),
            "{\"status\":201,\"text\":\"ok\xEF\xBF\xBD\\n\"}");
}

TEST_F(HttpRequestEndToEnd, ServerThatNeverAnswersTimesOutWithinTheLimit) {
  server_->set_routes(R"({"/hang": {"hang": true}})");
  auto start = std::chrono::steady_clock::now();
  // The requested 1 ms is raised to the shortest limit, which the elapsed time checks from both
  // sides.
  JsonValue result = request(R"({"url":"https://api-test.localhost/hang","timeoutMs":1})");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(to_json_text(result), R"({"error":"timeout","status":0})");
  // The shortest limit is 5 s.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 15s);
}

TEST_F(HttpRequestEndToEnd, HugeTimeLimitIsClampedAndTheRequestStillWorks) {
  // The delay makes a limit that collapsed to almost nothing show up as a timeout instead of
  // passing by luck.
  server_->set_routes(R"({"/x": {"delay": 0.3, "body": "fine"}})");
  EXPECT_EQ(to_json_text(request(R"({"url":"https://api-test.localhost/x","timeoutMs":1e300})")),
            R"({"status":200,"text":"fine"})");
}

TEST_F(HttpRequestEndToEnd, ClosedPortGivesNetwork) {
  server_->stop();
  // Status 0 means that no HTTP answer came at all, as with a timeout.
  EXPECT_EQ(to_json_text(request(R"({"url":"https://api-test.localhost/x"})")),
            R"({"error":"network","status":0})");
}

TEST_F(HttpRequestEndToEnd, RefusedHostsNeverReachTheServer) {
  // These strings are unescaped twice, by C++ and then by JSON: four backslashes reach the URL
  // check as one, and "\\t" as a tab. Even the default port, when spelled out, and a capital
  // letter in the label are refused.
  for (const char* url : {"https://api-test.localhost:443/", "http://api-test.localhost/",
                          "https://localhost/", "https://api-Test.localhost/",
                          // read by URL parsers as another host, or changed first
                          "https://api-test.localhost\\\\@evil.example/", "https://evil.example\\\\.api-test.localhost/",
                          "https://api-test\\t.localhost/", "https://api-test.localhost%2f@evil.example/",
                          "https://api-test.localhost/\\r\\nX-Injected: 1"}) {
    std::string params = std::string(R"({"url":")") + url + "\"}";
    // The refusal is an RPC error with "ok" false, so this calls the helper directly; request()
    // would fail the test.
    EXPECT_EQ(helper_->rpc("http.request", params), R"({"error":"host_not_allowed","ok":false})") << url;
  }
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace brimvale
