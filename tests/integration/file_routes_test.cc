// The file transfer routes through the real binary on a real port: byte
// ranges of GET /file, writes at an offset and appends, and each route's
// fence, with the error codes answered as plain text.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "support/helper_process.h"
#include "support/shared_helper_test.h"
#include "support/raw_http.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Percent-encodes what is not a letter, digit or one of / . - _ : a space becomes %20, and the two
// UTF-8 bytes of "é" become %C3%A9. The loop takes unsigned bytes because isalnum is undefined for
// negative values and a negative `c >> 4` would index before the table.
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

// `rest` is appended as it stands, so a test can send escapes such as %2B or %00 and malformed
// numbers exactly as written.
std::string read_target(const fs::path& path, std::string_view rest = "") {
  return "/file?path=" + query_escape(path.native()) + std::string(rest);
}

std::string write_target(std::string_view route, const fs::path& path, std::string_view rest = "") {
  return std::string(route) + "?path=" + query_escape(path.native()) + std::string(rest);
}

std::string random_bytes(std::size_t n) {
  // Seeding with the length makes the bytes repeatable: the same size gives the same content on
  // each run.
  std::mt19937_64 rng(n);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// "200 <body>" or "400 <code>".
std::string outcome(const HttpReply& reply) { return std::to_string(reply.status) + " " + reply.body; }

// The helper process is reached through static functions and shared by the tests in this class.
// Its files therefore outlive a single test, so the tests use different file names and remove the
// large files themselves.
class FileRoutes : public SharedHelperTest<FileRoutes> {
 protected:
  static fs::path work() { return helper_->work_dir(); }
  static fs::path put(const fs::path& path, std::string_view bytes) {
    return helper_->home().write_file(path, bytes);
  }
};

TEST_F(FileRoutes, ReadsByteRanges) {
  const fs::path f = put(work() / "tmp" / "ten.bin", "0123456789");
  // A range reaching past the end is cut to what is there, and one starting at or after the end is
  // an empty 200, not an error. A missing length reads nothing. A missing, negative or unreadable
  // offset counts as 0. "%2B2" arrives as "+2" and is read as 2, while a bare "+" stands for a
  // space in form encoding and yields no length.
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
  // Growing an empty file sets the size without writing 64 MiB; the added bytes read as zeros.
  fs::resize_file(f, (64ull << 20) + 10);
  // Asks for 100 MiB of a file 10 bytes over the cap. The reply is a normal 200 with a shorter
  // body, so a client has to go by the length it received.
  HttpReply reply = helper_->get(read_target(f, "&offset=0&length=104857600"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), 64ull << 20);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(64ull << 20));
  // Continues at 67108864, exactly 64 MiB, and gets the remaining 10 bytes: reading on in steps
  // reaches the end of a file above the cap.
  EXPECT_EQ(outcome(helper_->get(read_target(f, "&offset=67108864&length=104857600"))),
            "200 "s + std::string(10, '\0'));
  fs::remove(f);
}

TEST_F(FileRoutes, WritesAtOffsetsAndAppendsInOrder) {
  const fs::path f = put(work() / "tmp" / "out.bin", "abcdef");
  // A write replaces bytes in place and does not shorten the file: "cd" at offset 2 becomes "XY"
  // and "ef" stays.
  EXPECT_EQ(outcome(helper_->post(write_target("/file/write", f, "&offset=2"), "XY")), "200 ok");
  EXPECT_EQ(helper_->home().read_file(f), "abXYef");
  // The file is 6 bytes long, so writing at offset 9 leaves a gap at 6 to 8 that reads as zeros.
  // The `s` suffix on the expected text keeps those NULs in the string.
  EXPECT_EQ(outcome(helper_->post(write_target("/file/write", f, "&offset=9"), "g")), "200 ok");
  EXPECT_EQ(helper_->home().read_file(f), "abXYef\0\0\0g"s);
  // Without an offset the write goes to position 0 and still leaves the rest in place.
  EXPECT_EQ(outcome(helper_->post(write_target("/file/write", f), "Z")), "200 ok");
  EXPECT_EQ(helper_->home().read_file(f), "ZbXYef\0\0\0g"s);

  // Pieces of different lengths make a swapped, lost or doubled append visible: in order they give
  // "122333".
  for (const char* piece : {"1", "22", "333"}) {
    EXPECT_EQ(outcome(helper_->post(write_target("/file/append", f), piece)), "200 ok");
  }
  EXPECT_EQ(helper_->home().read_file(f), "ZbXYef\0\0\0g122333"s);
  EXPECT_EQ(outcome(helper_->get(read_target(f, "&offset=9&length=100"))), "200 g122333");
}

TEST_F(FileRoutes, EachRouteKeepsItsFence) {
  // Three places with different rights: the work folder can be read and written, the exports
  // folder can be read but not written, and the home folder outside both allows neither.
  const fs::path in_work = put(work() / "tmp" / "w.bin", "work");
  const fs::path in_exports = put(helper_->home().path() / "Documents" / "Brimvale" / "e.srt", "exports");
  const fs::path outside = put(helper_->home().path() / "outside.txt", "outside");
  // A path that starts in the work folder and climbs out through ".." is refused, and so is one
  // with an encoded NUL, which must not be cut down to the valid name before it. Within the fence,
  // a missing file or a directory gives file_missing instead.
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
  // Writing and appending need an existing file; the refused calls must not have created one.
  EXPECT_FALSE(fs::exists(work() / "tmp" / "missing"));
  EXPECT_EQ(helper_->home().read_file(in_exports), "exports");
  EXPECT_EQ(helper_->home().read_file(outside), "outside");
}

// --- bodies from clients that wait for "100 Continue" ------------------------

TEST_F(FileRoutes, CurlSendsALargeBodyAfterBeingToldToContinue) {
  const fs::path target = put(work() / "tmp" / "large.bin", "");
  // 24 MiB, large enough for curl to ask before sending and to need many reads on the other side.
  const fs::path source = put(helper_->home().path() / "upload.bin", random_bytes(24u << 20));
  const fs::path trace = helper_->home().path() / "curl-trace.txt";
  // curl announces a body this large with "Expect: 100-continue" and waits
  // for the interim answer (a second at most) before it sends a byte.
  const std::string command = "curl -sS -v -o /dev/null -w '%{http_code}' -H 'x-brimvale-token: " +
                              helper_->token() + "' --data-binary @" + source.native() + " 'http://127.0.0.1:" +
                              std::to_string(helper_->port()) + write_target("/file/write", target) + "' >" +
                              trace.native() + " 2>&1";
  // Exit status 0 shows just that the exchange completed: without --fail, curl also returns 0 for
  // a 4xx reply. The status itself is checked below, as -w prints it after the transfer and so at
  // the end of the log.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string log = helper_->home().read_file(trace);
  EXPECT_NE(log.find("> Expect: 100-continue"), std::string::npos) << log;
  EXPECT_NE(log.find("< HTTP/1.1 100 Continue"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("200")) << log;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 24 MiB strings.
  EXPECT_TRUE(helper_->home().read_file(target) == helper_->home().read_file(source));
  fs::remove(target);
  fs::remove(source);
}

TEST_F(FileRoutes, ContinueComesBeforeTheBodyIsSent) {
  const fs::path target = put(work() / "tmp" / "continued.bin", "");
  const std::string body = random_bytes(3u << 20);
  const std::string head = "POST " + write_target("/file/write", target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(helper_->port()) + "\r\nx-brimvale-token: " + helper_->token() +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // A raw socket lets the test hold the body back without a time limit. curl would send it after
  // its wait even if no interim answer came, so it cannot prove the order.
  const int fd = connect_loopback(helper_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head));
  std::string interim;
  ASSERT_TRUE(read_until(fd, interim, "\r\n\r\n")) << interim;
  // Exact equality: the interim answer has no headers, and no final reply may follow it while the
  // body is still unsent.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(fd, body));
  const HttpReply reply = parse_reply(read_to_close(fd));
  ::close(fd);
  EXPECT_EQ(outcome(reply), "200 ok");
  EXPECT_TRUE(helper_->home().read_file(target) == body);
  fs::remove(target);
}

TEST_F(FileRoutes, RefusedRequestIsAnsweredWithoutContinue) {
  const fs::path target = put(work() / "tmp" / "refused.bin", "kept");
  // The token header is left out, so the request can be refused from its head alone.
  const std::string head = "POST " + write_target("/file/write", target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(helper_->port()) +
                           "\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n";
  const int fd = connect_loopback(helper_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head));
  // The answer comes while the body is still held back.
  std::string answer;
  // Reading up to the end of the error body before closing the sending side proves that the helper
  // does not wait for the announced 1000000 bytes.
  ASSERT_TRUE(read_until(fd, answer, R"("error":"helper_token"})")) << answer;
  ::shutdown(fd, SHUT_WR);
  // Appends whatever follows until the connection closes, so the search for "100 Continue" covers
  // everything the helper sent.
  answer += read_to_close(fd);
  ::close(fd);
  const HttpReply reply = parse_reply(answer);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  // The refused write left the existing content as it was.
  EXPECT_EQ(helper_->home().read_file(target), "kept");
}

}  // namespace
}  // namespace brimvale::testing
