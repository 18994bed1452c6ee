// The file transfer routes through the real binary on a real port: byte
// ranges of GET /file, writes at an offset and appends, and each route's
// fence, with the error codes answered as plain text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/helper_process.h"
#include "support/shared_helper_test.h"
#include "support/raw_http.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string read_target(const fs::path& path, std::string_view rest = "") {
  return "/file?path=" + query_escape(path.native()) + std::string(rest);
}

std::string write_target(std::string_view route, const fs::path& path, std::string_view rest = "") {
  return std::string(route) + "?path=" + query_escape(path.native()) + std::string(rest);
}

// "200 <body>" or "400 <code>".
std::string outcome(const HttpReply& reply) { return std::to_string(reply.status) + " " + reply.body; }

class FileRoutes : public SharedHelperTest<FileRoutes> {
 protected:
  static fs::path work() { return helper_->work_dir(); }
  static fs::path put(const fs::path& path, std::string_view bytes) {
    return helper_->home().write_file(path, bytes);
  }
};

TEST_F(FileRoutes, ReadsByteRanges) {
  const fs::path f = put(work() / "tmp" / "ten.bin", "0123456789");
  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"&offset=0&length=10", "200 0123456789"},
      {"&offset=3&length=4", "200 3456"},
      {"&offset=8&length=100", "200 89"},
      {"&offset=10&length=5", "200 "},
      {"&offset=99999999999&length=5", "200 "},
      {"&offset=2&length=0", "200 "},
      {"&offset=2", "200 "},
      {"&length=3", "200 012"},
      {"&offset=x&length=3", "200 012"},
      {"&offset=-1&length=3", "200 012"},
      {"&offset=1&length=%2B2", "200 12"},
      {"&offset=1&length=+2", "200 "},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(helper_->get(read_target(f, c.query))), c.expected) << c.query;

  HttpReply reply = helper_->get(read_target(f, "&offset=0&length=4"));
  EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply.header("Content-Length"), "4");
}

TEST_F(FileRoutes, AnswersAtMost64MiB) {
  const fs::path f = put(work() / "tmp" / "big.bin", "");
  fs::resize_file(f, (64ull << 20) + 10);
  HttpReply reply = helper_->get(read_target(f, "&offset=0&length=104857600"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), 64ull << 20);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(64ull << 20));
  EXPECT_EQ(outcome(helper_->get(read_target(f, "&offset=67108864&length=104857600"))),
            "200 "s + std::string(10, '\0'));
  fs::remove(f);
}

TEST_F(FileRoutes, WritesAtOffsetsAndAppendsInOrder) {
  const fs::path f = put(work() / "tmp" / "out.bin", "abcdef");
  EXPECT_EQ(outcome(helper_->post(write_target("/file/write", f, "&offset=2"), "XY")), "200 ok");
  EXPECT_EQ(helper_->home().read_file(f), "abXYef");
  EXPECT_EQ(outcome(helper_->post(write_target("/file/write", f, "&offset=9"), "g")), "200 ok");
  EXPECT_EQ(helper_->home().read_file(f), "abXYef\0\0\0g"s);
  EXPECT_EQ(outcome(helper_->post(write_target("/file/write", f), "Z")), "200 ok");
  EXPECT_EQ(helper_->home().read_file(f), "ZbXYef\0\0\0g"s);

  for (const char* piece : {"1", "22", "333"}) {
    EXPECT_EQ(outcome(helper_->post(write_target("/file/append", f), piece)), "200 ok");
  }
  EXPECT_EQ(helper_->home().read_file(f), "ZbXYef\0\0\0g122333"s);
  EXPECT_EQ(outcome(helper_->get(read_target(f, "&offset=9&length=100"))), "200 g122333");
}

TEST_F(FileRoutes, EachRouteKeepsItsFence) {
  const fs::path in_work = put(work() / "tmp" / "w.bin", "work");
  const fs::path in_exports = put(helper_->home().path() / "Documents" / "Brimvale" / "e.srt", "exports");
  const fs::path outside = put(helper_->home().path() / "outside.txt", "outside");
  struct Case {
    std::string target;
    std::string body;  // empty: GET
    std::string expected;
  };
  const Case cases[] = {
      {read_target(in_exports, "&length=100"), "", "200 exports"},
      {read_target(outside, "&length=100"), "", "400 path_not_allowed"},
      {read_target(work() / "tmp" / ".." / ".." / ".." / ".." / "outside.txt", "&length=9"), "", "400 path_not_allowed"},
      {"/file?path=" + query_escape(in_work.native()) + "%00&length=4", "", "400 path_not_allowed"},
      {"/file?length=4", "", "400 path_not_allowed"},
      {read_target(work() / "tmp" / "missing", "&length=4"), "", "400 file_missing"},
      {write_target("/file/write", in_exports), "x", "400 path_not_allowed"},
      {write_target("/file/append", outside), "x", "400 path_not_allowed"},
      {write_target("/file/write", work() / "tmp" / "missing"), "x", "400 file_missing"},
      {write_target("/file/append", work() / "tmp" / "missing"), "x", "400 file_missing"},
      {write_target("/file/append", work() / "tmp"), "x", "400 file_missing"},
  };
  for (const Case& c : cases) {
    HttpReply reply = c.body.empty() ? helper_->get(c.target) : helper_->post(c.target, c.body);
    EXPECT_EQ(outcome(reply), c.expected) << c.target;
    if (reply.status == 400) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain") << c.target;
    }
  }
  EXPECT_FALSE(fs::exists(work() / "tmp" / "missing"));
  EXPECT_EQ(helper_->home().read_file(in_exports), "exports");
  EXPECT_EQ(helper_->home().read_file(outside), "outside");
}

}  // namespace
}  // namespace brimvale::testing
