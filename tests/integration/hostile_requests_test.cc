// Requests that try to make the real helper misread, overspend or end:
// heads without end, bodies of tiny JSON values, numbers whose long
// exponent hides their size, writes past the file-size limit the helper
// runs under.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/helper_process.h"
#include "support/json_of.h"
#include "support/raw_http.h"
#include "support/shared_helper_test.h"

namespace brimvale::testing {
namespace {

class HostileRequests : public SharedHelperTest<HostileRequests> {};

// The head is bounded as a whole, whatever its lines: lines without a
// colon, which name no header, are skipped but count, so a flood of them
// is cut off as soon as the bound is passed instead of read to its end.
TEST_F(HostileRequests, AHeadPastItsBoundIsClosedUnanswered) {
  const std::string request_line = "GET /ping HTTP/1.1\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(helper_->port()) + "\r\n";
  auto colonless = [](std::size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += "no colon here, no header at all\r\n";
    return lines;
  };
  struct Case {
    const char* what;
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {"a few colon-less lines", request_line + host + colonless(60000) + "\r\n", true},
      {"colon-less lines past 64 KiB", request_line + host + colonless(70000) + "\r\n", false},
      {"32 MB of colon-less lines", request_line + colonless(32u << 20) + host + "\r\n", false},
      {"many small headers past 64 KiB", request_line + host + [&] {
         std::string lines;
         for (int i = 0; lines.size() < 70000; ++i) lines += "X-" + std::to_string(i) + ": \r\n" + colonless(1000);
         return lines;
       }() + "\r\n",
       false},
  };
  for (const Case& c : cases) {
    const HttpReply reply = raw_exchange(helper_->port(), c.request);
    EXPECT_EQ(reply.answered(), c.answered) << c.what;
    EXPECT_FALSE(reply.timedOut) << c.what;
    if (c.answered) {
      EXPECT_EQ(reply.status, 200) << c.what;
    }
  }
}

// The sanitizers keep shadow memory and freed blocks of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsTheHelpers = false;
#else
constexpr bool kResidentMemoryIsTheHelpers = true;
#endif

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A params array of `unit` repeated to about `bytes`.
std::string rpc_body_of(std::string_view unit, std::size_t bytes) {
  std::string body = R"({"method":"config.get","params":[)";
  while (body.size() < bytes) body.append(unit).push_back(',');
  body.back() = ']';
  return body + "}";
}

// A body of tiny values is refused before its values take more than 16
// times its size (with the body itself); bodies of ordinary values of the
// same size are served.
TEST(HostileBodies, TinyJsonValuesAreRefusedWithinTheirMemoryBound) {
  auto helper = HelperProcess::start();
  ASSERT_NE(helper, nullptr);
  constexpr std::size_t kBytes = std::size_t{8} << 20;
  struct Case {
    const char* unit;
    const char* answer;
  };
  const Case cases[] = {
      {"0", R"({"error":"json_too_large","ok":false})"},
      {"[]", R"({"error":"json_too_large","ok":false})"},
      {"[0]", R"({"error":"json_too_large","ok":false})"},
      {R"({"a":1})", R"({"error":"json_too_large","ok":false})"},
      {R"({"end":14.25,"start":12.5,"text":"Line of the captions"})", R"({"ok":true,"result":{}})"},
      {"123.456", R"({"ok":true,"result":{}})"},
  };
  const std::string clear_refs = "/proc/" + std::to_string(helper->pid()) + "/clear_refs";
  for (const Case& c : cases) {
    const std::string body = rpc_body_of(c.unit, kBytes);
    const long before = status_kib(helper->pid(), "VmRSS");
    std::ofstream(clear_refs) << "5";
    EXPECT_EQ(helper->rpc_call(body).body, c.answer) << c.unit;
    if (!kResidentMemoryIsTheHelpers) continue;
    const double rise = (status_kib(helper->pid(), "VmHWM") - before) * 1024.0;
    EXPECT_LE(rise, 16.0 * static_cast<double>(body.size()) + (2 << 20)) << c.unit << ": " << rise / body.size();
  }
  EXPECT_EQ(http_get(helper->port(), "/ping").status, 200);
}

// A number with more exponent digits than the fast reading keeps, its point
// shifted far: stored as what it is, never as a small power of ten.
TEST_F(HostileRequests, LongExponentsAreReadAsTheirValue) {
  const std::string zeros(99977, '0');
  struct Case {
    std::string number;
    const char* stored;
  };
  const Case cases[] = {
      {"0." + zeros + "1e1000000", "null"},  // an overflow: written as null
      {"-0." + zeros + "1e1000000", "null"},
      {"0." + zeros + "1e-1000000", "0"},
      {"0." + zeros + "1e100000", "10000000000000000000000"},  // exactly 1e22
  };
  for (const Case& c : cases) {
    const std::string reply = helper_->rpc("config.set", R"({"patch":{"n":)" + c.number + "}}");
    EXPECT_EQ(json_of(reply).get("result").get("n"), json_of(c.stored)) << c.stored << ": " << reply.substr(0, 200);
    EXPECT_EQ(json_of(helper_->rpc("config.get")).get("result").get("n"), json_of(c.stored)) << c.stored;
  }
}

// Under a file-size limit (ulimit -f), a write past it fails as a write:
// the helper answers "file_write" and keeps serving.
TEST(HostileWrites, WritesPastTheFileSizeLimitFailAndTheHelperLives) {
  auto helper = HelperProcess::start();
  ASSERT_NE(helper, nullptr);
  constexpr rlim_t kLimit = 1 << 20;
  const rlimit limit{kLimit, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(helper->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

  const JsonValue created = json_of(helper->rpc("file.create", R"({"name":"big.bin"})"));
  const std::string path(created.get("result").get("path").as_text().value_or(""));
  ASSERT_FALSE(path.empty());
  const std::string target = "?path=" + path;
  struct Case {
    const char* what;
    std::string route;
    std::string body;
    std::string answer;  // "<status> <body>"
  };
  const Case cases[] = {
      {"within the limit", "/file/write" + target, std::string(kLimit, 'a'), "200 ok"},
      {"one byte past it", "/file/append" + target, "b", "400 file_write"},
      {"a write across it", "/file/write" + target + "&offset=1000000", std::string(100000, 'c'), "400 file_write"},
      {"an offset beyond it", "/file/write" + target + "&offset=5000000", "d", "400 file_write"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = helper->post(c.route, c.body);
    EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, c.answer) << c.what;
    ASSERT_TRUE(helper->running()) << c.what;
  }
  EXPECT_EQ(std::filesystem::file_size(path), kLimit);
  // A caption text past the limit is the same write error, as an RPC error.
  EXPECT_EQ(helper->rpc("file.writeText", R"({"name":"long.srt","text":")" + std::string(kLimit + 1, 'x') + R"("})"),
            rpc_err("file_write"));
  EXPECT_EQ(http_get(helper->port(), "/ping").status, 200);
  EXPECT_TRUE(helper->running());
}

}  // namespace
}  // namespace brimvale::testing
