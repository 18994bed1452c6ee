/*
 * Checks the request code at two levels: its pure functions through tables, and the whole handler
 * through a script that takes curl's place on PATH. The script saves what it was given as files in
 * a temporary directory and prints a prepared response, so a test sets the response, makes the
 * call and then reads the files. The expected argument lists are built from one fixed beginning
 * plus the part that the test is about. Requests that must be refused are recognized by the
 * absence of those files. No test needs the network.
 */
#include "rpc/http_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "json/json_text.h"
#include "support/json_of.h"
#include "support/rpc_records.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::read_whole_file;
using testing::write_file;

constexpr const char* kUrl = "https://api-prod.brimvale.app/v1/items";

// A recording stand-in for curl, first on PATH: it writes its arguments
// (NUL-separated), its standard input and its descriptor 3 (when open) into
// its directory, then prints the canned response and error text.
class HttpRequestStandIn : public ::testing::Test {
 protected:
  // The script ends each argument with a NUL because the "-w" argument contains a line feed, which
  // would make a line-based record ambiguous. It copies descriptor 3 only if a trial redirection
  // from it succeeds, so a missing "fd3" file means the descriptor was closed. The mode 0700 is
  // needed for the script to be started at all.
  void SetUp() override {
    write_file(dir_ / "curl",
               "#!/bin/sh\n"
               "d='" + dir_.path().string() + "'\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/argv\"\n"
               "cat > \"$d/stdin\"\n"
               "if true 2>/dev/null <&3; then cat <&3 > \"$d/fd3\"; fi\n"
               "cat \"$d/response\"\n"
               "if [ -f \"$d/stderr\" ]; then cat \"$d/stderr\" >&2; fi\n",
               0700);
    // The default response is the body {"ok":1}, a line feed and the status 200, the form that
    // curl's "-w" argument produces.
    respond("{\"ok\":1}\n200");
    const char* old = ::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
  }

  // An empty err writes nothing and leaves an earlier error text in place, so within one test the
  // responses without error text must come first.
  void respond(std::string_view out, std::string_view err = {}) {
    write_file(dir_ / "response", out);
    if (!err.empty()) write_file(dir_ / "stderr", err);
  }

  RpcOutcome call(std::string_view params) { return http_request_method(records_.ctx(), json_of(params)); }

  // Every argument ends with a NUL, so empty ones and the last one are found too. The script
  // overwrites the file on each run, so this shows the latest call.
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::string all = read_whole_file(dir_ / "argv");
    std::size_t start = 0;
    for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(all.substr(start, nul - start));
    return out;
  }
  // The script writes "argv" before anything else and nothing here deletes it, so this stays true
  // after the first run in a test.
  bool ran() const { return fs::exists(dir_ / "argv"); }
  std::string stdin_bytes() const { return read_whole_file(dir_ / "stdin"); }
  // Tells a closed descriptor (no value) from an open one that delivered nothing (empty text). The
  // file is not removed between calls, so it may stem from an earlier run in the same test.
  std::optional<std::string> fd3() const {
    if (!fs::exists(dir_ / "fd3")) return std::nullopt;
    return read_whole_file(dir_ / "fd3");
  }

  // The arguments every request starts with, up to the panel's headers.
  static std::vector<std::string> fixed(std::string limit, std::string method) {
    // The order must match that in plan_http_request, since whole lists are compared; only the
    // time limit and the method vary.
    return {"-sS", "--proto", "=https", "--max-time", std::move(limit), "-X", std::move(method),
            "-H", "User-Agent: Brimvale-Resolve/1.0.7", "-H", "Accept: application/json",
            "-w", "\n%{http_code}"};
  }
  static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  testing::TempDir dir_;
  std::string oldPath_;
  testing::RpcRecords records_;
};

// The 13 fixed arguments plus "--globoff" and the URL make 15. Without headers and body,
// descriptor 3 stays closed and standard input is empty.
TEST_F(HttpRequestStandIn, DefaultsGiveTheFixedArgumentList) {
  auto r = call(R"({"url":"https://api-prod.brimvale.app/v1/items"})");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(to_json_text(*r), R"({"status":200,"text":"{\"ok\":1}"})");
  EXPECT_EQ(argv(), concat(fixed("30", "GET"), {"--globoff", kUrl}));
  EXPECT_EQ(stdin_bytes(), "");
  EXPECT_FALSE(fd3());
  EXPECT_EQ(argv().size(), 15u);
}

// A method that is not text counts as absent and gives GET. Upper-casing may lengthen the text, as
// "ß" becomes "SS". A time limit may come as numeric text, and 12001 ms is rounded up to 13 s.
TEST_F(HttpRequestStandIn, MethodAndTimeLimitReachTheirArguments) {
  struct Case {
    const char* extra;
    const char* limit;
    const char* method;
  } cases[] = {
      {R"("method":"patch")", "30", "PATCH"},
      {R"("method":"dElEtE")", "30", "DELETE"},
      {R"("method":5)", "30", "GET"},
      {R"("method":"prüf")", "30", "PRÜF"},  // full Unicode upper-casing
      {R"("method":"straße")", "30", "STRASSE"},
      {R"("timeoutMs":12001)", "13", "GET"},
      {R"("timeoutMs":"5000")", "5", "GET"},
      {R"("timeoutMs":"nan")", "5", "GET"},
      {R"("timeoutMs":1e300)", "9223372036854775", "GET"},
  };
  for (const auto& c : cases) {
    std::string params = std::string(R"({"url":")") + kUrl + "\"," + c.extra + "}";
    auto r = call(params);
    ASSERT_TRUE(r) << params << ": " << r.error().code;
    EXPECT_EQ(argv(), concat(fixed(c.limit, c.method), {"--globoff", kUrl})) << params;
  }
}

// Text that is no number gives the default 30, but "nan" and "-inf" do parse as numbers and end at
// the minimum 5. Around the upper end, 1000000000000000 ms is still divided normally, while
// 9223372036854776000 ms comes to 9223372036854776 s and is capped.
TEST(HttpRequestPlan, TimeLimitTable) {
  struct Case {
    const char* timeoutMs;  // JSON text
    std::uint64_t seconds;
  } cases[] = {
      {"null", 30},        {"\"soon\"", 30},    {"true", 30},      {"{}", 30},
      {"0", 5},            {"-1", 5},           {"1", 5},          {"-1e300", 5},
      {"4999", 5},         {"5000", 5},         {"5001", 6},       {"12001", 13},
      {"\"5000\"", 5},     {"\"nan\"", 5},      {"\"-inf\"", 5},   {"120000", 120},
      {"\"inf\"", kCurlMaxTimeSeconds},         {"1e300", kCurlMaxTimeSeconds},
      {"1000000000000000", 1000000000000},      {"9223372036854776000", kCurlMaxTimeSeconds},
  };
  for (const auto& c : cases)
    EXPECT_EQ(curl_time_limit(json_of(c.timeoutMs)), c.seconds) << c.timeoutMs;
}

TEST(HttpRequestPlan, HeaderLinesKeepOnlyWellFormedMembers) {
  // Members come in key order (the object sorts them by bytes).
  JsonValue headers = json_of(R"({
    "X-A": "1", "Bad:Name": "v", "X-B": 2, "X-C": "line\nbreak", "X-D": "cr\rhere",
    "X\nE": "v", "X\rF": "v", "@/etc/passwd": "v", "@": "v", "X@G": "at inside",
    "X-N\u0000": "v", "X-O": "nul\u0000value", "": "empty name", "X-Sp ": " padded ",
    "X-Empty": "", "X-Null": null, "X-Arr": ["a"], "X-Utf": "é"
  })");
  // The empty name sorts first, and "X@G" comes last because "@" follows "-" in byte order; its
  // "@" is harmless inside the name. The spaces in "X-Sp " and " padded " survive, which gives two
  // spaces after the colon.
  EXPECT_EQ(header_lines(headers),
            (std::vector<std::string>{": empty name", "X-A: 1", "X-Empty: ", "X-Sp :  padded ",
                                      "X-Utf: é", "X@G: at inside"}));
  EXPECT_EQ(header_args(json_of(R"({"X-A":"1","Bad:Name":"v","X-B":2,"X-C":"a\nb"})")),
            (std::vector<std::string>{"-H", "X-A: 1"}));
  for (const char* notObject : {"null", "\"X-A: 1\"", "[\"X-A: 1\"]", "3"})
    EXPECT_TRUE(header_lines(json_of(notObject)).empty()) << notObject;
}

// Encoding works on bytes, so "é" becomes two escapes. The explicit length 3 keeps the leading NUL
// in the test text. In the bodies "&" inside a value turns into "%26" and cannot be taken for a
// separator, and members that are not text keep their name with nothing after "=".
TEST(HttpRequestPlan, FormEncoding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"x y", "x%20y"},
      {"é", "%C3%A9"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {std::string("\0\xff\n", 3), "%00%FF%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
  EXPECT_EQ(form_body(json_of(R"({"b":"x y","a":1})")), "a=&b=x%20y");
  EXPECT_EQ(form_body(json_of(R"({"k y":"v&w","n":null,"t":true})")), "k%20y=v%26w&n=&t=");
  EXPECT_EQ(form_body(json_of("{}")), "");
  EXPECT_EQ(form_body(json_of(R"(["a"])")), "");
}

// Of the five headers two remain: the number, the value with a line break and the name starting
// with "@" are dropped. The pipe's argument comes before the content type that the JSON body adds.
TEST_F(HttpRequestStandIn, PanelHeadersGoThroughDescriptorThree) {
  auto r = call(R"({"url":"https://api-prod.brimvale.app/v1/items",
    "headers":{"Authorization":"Bearer s3cret","X-B":2,"X-C":"a\nb","@/etc/passwd":"x","X-A":"1"},
    "json":{"q":1}})");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(argv(), concat(fixed("30", "GET"),
                           {"-H", "@/dev/fd/3", "-H", "Content-Type: application/json",
                            "--data-binary", "@-", "--globoff", kUrl}));
  EXPECT_EQ(fd3(), "Authorization: Bearer s3cret\nX-A: 1\n");
  // Other processes can usually read a command line, so the token must appear in no argument at
  // all, not just outside the expected place.
  for (const std::string& a : argv()) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
}

// When no line is left, neither the "-H @/dev/fd/3" pair nor the pipe itself may be set up.
TEST_F(HttpRequestStandIn, HeadersThatAllFailTheirChecksAddNoArgument) {
  auto r = call(R"({"url":"https://api-prod.brimvale.app/v1/items","headers":{"X-B":2,"A:B":"c"}})");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(argv(), concat(fixed("30", "GET"), {"--globoff", kUrl}));
  EXPECT_FALSE(fd3());
}

// JSON bodies are written anew from the parsed value, so members appear in key order and not as
// sent. A false or 0 is a real body and even wins over "form". A "form" that is no object still
// sends its content type, with an empty body.
TEST_F(HttpRequestStandIn, BodiesGoToStandardInput) {
  struct Case {
    const char* params;  // added to the URL member
    const char* contentType;
    const char* body;
  } cases[] = {
      {R"("method":"post","json":{"b":[1,2.5],"a":"x\"y"})", "application/json",
       R"({"a":"x\"y","b":[1,2.5]})"},
      {R"("json":"text")", "application/json", R"("text")"},
      {R"("json":false)", "application/json", "false"},
      {R"("json":0,"form":{"a":"1"})", "application/json", "0"},
      {R"("json":{"j":1},"form":{"a":"1"})", "application/json", R"({"j":1})"},
      {R"("form":{"b":"x y","a":1})", "application/x-www-form-urlencoded", "a=&b=x%20y"},
      {R"("json":null,"form":{"b":"x y","a":1})", "application/x-www-form-urlencoded", "a=&b=x%20y"},
      {R"("form":"not an object")", "application/x-www-form-urlencoded", ""},
      {R"("form":{})", "application/x-www-form-urlencoded", ""},
  };
  for (const auto& c : cases) {
    std::string params = std::string(R"({"url":")") + kUrl + "\"," + c.params + "}";
    auto r = call(params);
    ASSERT_TRUE(r) << params << ": " << r.error().code;
    auto args = argv();
    // Stops the test before args.end() - 6 could point in front of the list. The six are the
    // content type pair, the data pair, "--globoff" and the URL.
    ASSERT_GE(args.size(), 6u);
    std::vector<std::string> tail(args.end() - 6, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-H", std::string("Content-Type: ") + c.contentType,
                                              "--data-binary", "@-", "--globoff", kUrl}))
        << params;
    EXPECT_EQ(stdin_bytes(), c.body) << params;
  }
  // With both members null there is no body, so the content type and the data arguments are
  // missing too.
  auto r = call(R"({"url":"https://api-prod.brimvale.app/v1/items","json":null,"form":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(argv(), concat(fixed("30", "GET"), {"--globoff", kUrl}));
}

// Only the last line feed separates, so "line one\n\n201" keeps the body's own line feed. Output
// without one is read as status text alone. Each invalid byte becomes one replacement character. A
// status of 000 or one that is not a finite number means no response: the body is dropped and the
// error text decides between "timeout" and "network".
TEST(HttpRequestResult, ParsesCurlOutput) {
  struct Case {
    std::string out;
    std::string err;
    const char* result;
  } cases[] = {
      {"{\"a\":1}\n200", "", R"({"status":200,"text":"{\"a\":1}"})"},
      {"line one\n\n201", "", R"({"status":201,"text":"line one\n"})"},
      {"a\nb\n404", "", R"({"status":404,"text":"a\nb"})"},
      {"\n500", "", R"({"status":500,"text":""})"},
      {"204", "", R"({"status":204,"text":""})"},
      {"x\n 302 \t", "", R"({"status":302,"text":"x"})"},
      {"bad \xff\xfe end\n200", "", "{\"status\":200,\"text\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"}"},
      {"\n000", "curl: (28) Operation timed out after 5001 milliseconds", R"({"error":"timeout","status":0})"},
      {"\n000", "curl: (28) Connection timed out after 300 ms", R"({"error":"timeout","status":0})"},
      {"\n000", "curl: (7) Failed to connect to api port 443: Connection refused", R"({"error":"network","status":0})"},
      {"\n000", "", R"({"error":"network","status":0})"},
      {"", "", R"({"error":"network","status":0})"},
      {"body\nnot a code", "timed out", R"({"error":"timeout","status":0})"},
      {"body\nnan", "", R"({"error":"network","status":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json_text(http_result_from_curl(c.out, c.err)), c.result) << c.out;
}

// The script reads its response file on every run, so a second respond() changes the next call in
// the same test.
TEST_F(HttpRequestStandIn, ResultComesFromTheStandInsOutput) {
  respond("not found\n\n404", "");
  auto r = call(R"({"url":"https://api-prod.brimvale.app/v1/items"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(*r), R"({"status":404,"text":"not found\n"})");
  respond("\n000", "curl: (28) Operation timed out after 30000 milliseconds with 0 bytes received");
  r = call(R"({"url":"https://api-prod.brimvale.app/v1/items"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(*r), R"({"error":"timeout","status":0})");
}

// Parameters that are not an object have no "url" and count as missing it, whereas an empty text
// is present and fails the host check instead. The method cases use an accepted URL, since the URL
// is checked first.
TEST_F(HttpRequestStandIn, RefusedRequestsNeverRunCurl) {
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({})", "missing_url"},
      {R"(null)", "missing_url"},
      {R"(["https://api-prod.brimvale.app/"])", "missing_url"},
      {R"({"url":5})", "missing_url"},
      {R"({"url":"http://api-prod.brimvale.app/"})", "host_not_allowed"},
      {R"({"url":"https://api-Prod.brimvale.app/"})", "host_not_allowed"},
      {R"({"url":"https://api-.brimvale.app/"})", "host_not_allowed"},
      {R"({"url":"https://api-prod.brimvale.app:443/"})", "host_not_allowed"},
      {R"({"url":"https://me@api-prod.brimvale.app/"})", "host_not_allowed"},
      {R"({"url":"https://evil.example?.api-prod.brimvale.app/"})", "host_not_allowed"},
      {R"({"url":"https://"})", "host_not_allowed"},
      {R"({"url":""})", "host_not_allowed"},
      {R"({"url":"https://api-prod.brimvale.app/a\u0000b"})", "host_not_allowed"},
      {R"({"url":"https://api-prod.brimvale.app/","method":"GET / HTTP/1.1\r\nX-Injected: 1"})", "bad_request"},
      {R"({"url":"https://api-prod.brimvale.app/","method":"GE\u0000T"})", "bad_request"},
  };
  for (const auto& c : cases) {
    auto r = call(c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().code, c.error) << c.params;
  }
  // One check after the loop covers all cases, because a run in any of them would have left the
  // file behind.
  EXPECT_FALSE(ran());
}

TEST_F(HttpRequestStandIn, CurlMissingOrNotStartable) {
  // The URL is acceptable so that planning succeeds and the failing lookup is actually reached.
  auto missing = run_http_request(json_of(R"({"url":"https://api-prod.brimvale.app/"})"),
                                  [] { return Result<std::string>(fail("curl_missing")); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "curl_missing");

  // A curl that is a regular file but not executable is chosen by the
  // lookup and then fails to start.
  fs::permissions(dir_ / "curl", fs::perms::owner_read | fs::perms::owner_write);
  auto r = call(R"({"url":"https://api-prod.brimvale.app/"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "curl_missing");
  EXPECT_FALSE(ran());
}

// Without the option curl would read "{a,b}" as two URLs and "[name]" as a range.
TEST_F(HttpRequestStandIn, GlobCharactersReachCurlUnchangedAfterGloboff) {
  std::string url = "https://api-prod.brimvale.app/v1/items?filter[name]=a&pick={a,b}";
  auto r = call(R"({"url":")" + url + "\"}");
  ASSERT_TRUE(r) << r.error().code;
  auto args = argv();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--globoff");
  EXPECT_EQ(args.back(), url);
}

// Planning starts no process, so the fixture is not needed. The colon in "accounts:signUp" belongs
// to the path and is not taken for a port.
TEST(HttpRequestPlan, IdentityProviderHostsAreAccepted) {
  for (const char* url : {"https://identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
                          "https://securetoken.googleapis.com/v1/token"}) {
    auto plan = plan_http_request(object_from_pairs({{"url", url}}));
    ASSERT_TRUE(plan) << url;
    EXPECT_EQ(plan->arguments.back(), url);
  }
}

}  // namespace
}  // namespace brimvale
