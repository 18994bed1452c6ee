// The helper's HTTP answers through the real binary on a real port: the
// fixed answers byte for byte, the Host/token/Origin checks, request
// reading limits and the panel files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/helper_process.h"
#include "support/raw_http.h"

namespace brimvale::testing {
namespace {

// These sit between Content-Length and any extra headers in every answer that expected_answer
// builds. The comparisons are on raw bytes, so the order, spelling and line ends here have to
// match what the helper sends.
constexpr std::string_view kCommonHeaders =
    "Connection: close\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

// Assembles a complete reply in wire order: status line, Content-Type, Content-Length, the common
// headers, extra, an empty line, then the body. Content-Length is taken from the body, so "not
// found" yields 9 and an empty body yields 0. Each header line in extra must bring its own "\r\n",
// because the next thing appended is the empty line that ends the head.
std::string expected_answer(std::string_view status, std::string_view type, std::string_view body,
                            std::string_view extra = "") {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type).append("\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\n").append(kCommonHeaders).append(extra);
  out.append("\r\n").append(body);
  return out;
}

// One helper process and one panel directory serve the whole suite, started before the first test
// and removed after the last. Tests therefore share state: a file that one test adds to the panel
// stays there for the tests that follow.
class HttpRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel_ = new TempDir;
    panel_->write_file("index.html", "<!doctype html><p>panel</p>");
    panel_->write_file("app.min.js", "let a = 1;");
    panel_->write_file("style.css", "p{}");
    panel_->write_file("data.json", "{}");
    panel_->write_file("pic.png", "png");
    // Differs from pic.png only in letter case, so the two need a file system that tells them
    // apart. PanelFilesCarryTypeAndPolicy expects a different content type for each.
    panel_->write_file("PIC.PNG", "PNG");
    panel_->write_file("logo.svg", "<svg/>");
    panel_->write_file("font.ttf", "ttf");
    panel_->write_file("font.woff2", "woff2");
    panel_->write_file(".hidden", "dot");
    panel_->write_file("notes.txt", "text");
    panel_->write_file("empty.html", "");
    panel_->write_file("my file.txt", "spaced");
    // A decoy for the /file action. When a request fails the token or origin check, GET /file
    // falls through to this panel file, and its text shows which way the request went.
    panel_->write_file("file", "the file named file");
    panel_->write_file("sub/index.html", "sub index");
    HelperOptions options;
    options.env["BRIMVALE_PANEL_DIR"] = panel_->path().string();
    // release() hands the process to the raw static pointer, so TearDownTestSuite has to delete
    // it.
    helper_ = HelperProcess::start(options).release();
    ASSERT_NE(helper_, nullptr);
  }
  static void TearDownTestSuite() {
    // The helper goes first, while the directory it serves still exists. Both pointers are then
    // cleared so that nothing keeps a dangling address.
    delete helper_;
    delete panel_;
    helper_ = nullptr;
    panel_ = nullptr;
  }
  // A failed assertion in SetUpTestSuite only leaves that function. Checking again here makes each
  // test fail cleanly before its body runs, where port() and token() would dereference a null
  // helper.
  void SetUp() override { ASSERT_NE(helper_, nullptr); }

  static unsigned short port() { return helper_->port(); }
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(port()); }
  static const std::string& token() { return helper_->token(); }

  static TempDir* panel_;
  static HelperProcess* helper_;
};
TempDir* HttpRoutes::panel_ = nullptr;
HelperProcess* HttpRoutes::helper_ = nullptr;

TEST_F(HttpRoutes, FixedAnswersAreExact) {
  EXPECT_EQ(http_get(port(), "/ping").raw,
            expected_answer("200 OK", "application/json", R"({"app":"brimvale-resolve-helper"})"));
  EXPECT_EQ(http_get(port(), "/nothing-here").raw, expected_answer("404 Not Found", "text/plain", "not found"));
  // Without a token the refusal comes before the body matters: "{}" is valid JSON, yet the answer
  // is 401. The refusal puts "ok" before "error", whereas the bad_json answer has them the other
  // way round, and both are compared as text.
  EXPECT_EQ(http_post(port(), "/rpc", "{}").raw,
            expected_answer("401 Unauthorized", "application/json", R"({"ok":false,"error":"helper_token"})"));
  EXPECT_EQ(http_get(port(), "/ping", {{"Host", "127.0.0.1"}}).raw,
            expected_answer("403 Forbidden", "text/plain", "forbidden"));
  EXPECT_EQ(http_request(port(), "PUT", "/", {}, std::nullopt).raw,
            expected_answer("405 Method Not Allowed", "text/plain", ""));
}

TEST_F(HttpRoutes, OpenRedirectsToThePanelWithTheToken) {
  HttpReply open = http_get(port(), "/open");
  // Later tests rely on this length: TokenAndOriginGuardEveryAction alters the character at index
  // 47 as the last one.
  ASSERT_EQ(token().size(), 48u);
  for (char c : token()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token();
  // The token travels in the fragment of the Location, which a browser keeps to itself and does
  // not send with the request for "/". The Location line comes after the common headers.
  EXPECT_EQ(open.raw, expected_answer("302 Found", "text/plain", "", "Location: /#token=" + token() + "\r\n"));
}

TEST_F(HttpRoutes, HostCheckComesFirst) {
  struct Case {
    const char* what;
    std::optional<std::string> host;  // nothing: no Host header at all
    int status;
  };
  const std::string p = std::to_string(port());
  // Only the two exact spellings with the right port pass. The "other port" row takes the port
  // just below the real one, for example 39999 when the helper listens on 40000, and 2 when it
  // listens on 1, so it never names port 0 or the real port.
  const Case cases[] = {
      {"numeric host", "127.0.0.1:" + p, 200},
      {"localhost", "localhost:" + p, 200},
      {"no port", "127.0.0.1", 403},
      {"other port", "127.0.0.1:" + std::to_string(port() == 1 ? 2 : port() - 1), 403},
      {"ipv6 loopback", "[::1]:" + p, 403},
      {"upper-case name", "LOCALHOST:" + p, 403},
      {"trailing dot", "localhost.:" + p, 403},
      {"missing", std::nullopt, 403},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (c.host) headers.emplace_back("Host", *c.host);
    EXPECT_EQ(http_request(port(), "GET", "/ping", headers, std::nullopt, false).status, c.status) << c.what;
    // Also for panel files and whatever the method.
    EXPECT_EQ(http_request(port(), "GET", "/", headers, std::nullopt, false).status, c.status == 200 ? 200 : 403)
        << c.what;
    // DELETE separates the two checks: a good host reaches the method check and gets 405, while a
    // bad host gets 403 before the method is looked at.
    EXPECT_EQ(http_request(port(), "DELETE", "/", headers, std::nullopt, false).status, c.status == 200 ? 405 : 403)
        << c.what;
  }
  // The header name is matched in any letter case, its value exactly.
  EXPECT_EQ(http_request(port(), "GET", "/ping", {{"HOST", host()}}, std::nullopt, false).status, 200);
  // The first Host header wins.
  EXPECT_EQ(http_request(port(), "GET", "/ping", {{"Host", "evil:1"}, {"Host", host()}}, std::nullopt, false).status,
            403);
}

TEST_F(HttpRoutes, TokenAndOriginGuardEveryAction) {
  struct Case {
    const char* what;
    Headers headers;
    bool served;
  };
  const std::string p = std::to_string(port());
  // Still 48 lower-case hex digits and different in just the last place: a token ending in "a" now
  // ends in "b", and one with another ending now ends in "a". A comparison that stops early or
  // looks only at the length would let it through.
  const std::string wrong = std::string(token()).replace(47, 1, token()[47] == 'a' ? "b" : "a");
  const Case cases[] = {
      {"token, no origin", {{"x-brimvale-token", token()}}, true},
      {"token, own origin", {{"x-brimvale-token", token()}, {"Origin", origin()}}, true},
      {"token, localhost origin", {{"X-Brimvale-Token", token()}, {"origin", "http://localhost:" + p}}, true},
      {"no token", {}, false},
      {"empty token", {{"x-brimvale-token", ""}}, false},
      {"wrong last character", {{"x-brimvale-token", wrong}}, false},
      {"token with a suffix", {{"x-brimvale-token", token() + "0"}}, false},
      {"upper-case token", {{"x-brimvale-token", [&] {
                               // The token has lower-case hex letters, so raising them gives the
                               // same number in another spelling. It must be refused, as the match
                               // is on exact characters.
                               std::string t = token();
                               for (char& c : t) c = static_cast<char>(std::toupper(c));
                               return t;
                             }()}},
       false},
      {"foreign origin", {{"x-brimvale-token", token()}, {"Origin", "http://example.com"}}, false},
      {"origin with slash", {{"x-brimvale-token", token()}, {"Origin", origin() + "/"}}, false},
      {"https origin", {{"x-brimvale-token", token()}, {"Origin", "https://127.0.0.1:" + p}}, false},
      {"null origin", {{"x-brimvale-token", token()}, {"Origin", "null"}}, false},
      {"token in the query only", {}, false},
  };
  for (const Case& c : cases) {
    // Every request carries the right token in its query, so the refused rows also prove that the
    // query is not consulted. The body "{" is broken JSON on purpose: a bad_json answer can only
    // come from beyond the checks, without running any method.
    HttpReply rpc = http_post(port(), "/rpc?token=" + token(), "{", c.headers);
    if (c.served) {
      EXPECT_EQ(rpc.status, 200) << c.what;
      EXPECT_EQ(rpc.body, R"({"error":"bad_json","ok":false})") << c.what;
    } else {
      EXPECT_EQ(rpc.status, 401) << c.what;
      EXPECT_EQ(rpc.body, R"({"ok":false,"error":"helper_token"})") << c.what;
    }
    // Without the checks, GET /file is the panel file named "file".
    HttpReply file = http_get(port(), "/file", c.headers);
    if (c.served) {
      // Only the fall-through is ruled out here. What the file action itself answers to a request
      // without parameters is not pinned down.
      EXPECT_NE(file.body, "the file named file") << c.what;
    } else {
      EXPECT_EQ(file.body, "the file named file") << c.what;
    }
    // Compares two truth values: the status is 401 exactly when the row is not served. For served
    // rows any other status will do.
    EXPECT_EQ(http_post(port(), "/file/write?path=x", "", c.headers).status == 401, !c.served) << c.what;
  }
  // A POST to any other path is refused even with the token.
  HttpReply other = http_post(port(), "/elsewhere", "", {{"x-brimvale-token", token()}});
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, R"({"ok":false,"error":"helper_token"})");
  // /ping and /open need neither.
  EXPECT_EQ(http_get(port(), "/ping", {{"Origin", "http://example.com"}}).status, 200);
  EXPECT_EQ(http_get(port(), "/open", {{"Origin", "http://example.com"}}).status, 302);
}

TEST_F(HttpRoutes, MethodsAndTargets) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
  };
  // Methods are matched in exact case, so "get" is refused like an unsupported one. Paths are
  // decoded before routing: %70 is "p", which makes /%70ing the same as /ping, and both "+" and
  // %20 become the space in "my file.txt". A doubled leading slash still finds the file, but a
  // trailing slash after /ping does not match the route, and a broken escape ends in 404.
  const Case cases[] = {
      {"get", "/ping", 405, ""},
      {"HEAD", "/ping", 405, ""},
      {"OPTIONS", "/rpc", 405, ""},
      {"DELETE", "/rpc", 405, ""},
      {"GET", "/%70ing", 200, R"({"app":"brimvale-resolve-helper"})"},
      {"GET", "/ping?x=1", 200, nullptr},
      {"GET", "/ping/", 404, "not found"},
      {"GET", "/my+file.txt", 200, "spaced"},
      {"GET", "/my%20file.txt", 200, "spaced"},
      {"GET", "//index.html", 200, "<!doctype html><p>panel</p>"},
      {"GET", "/%", 404, nullptr},
      {"GET", "/%zz", 404, nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(port(), c.method, c.target, {}, std::nullopt);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // A null body marks rows where only the status counts, and it must not reach the comparison
    // below.
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
  }
  // The query does not take part in routing.
  HttpReply rpc = http_post(port(), "/rpc?x=1", "{", {{"x-brimvale-token", token()}});
  EXPECT_EQ(rpc.body, R"({"error":"bad_json","ok":false})");
}

TEST_F(HttpRoutes, PanelFilesCarryTypeAndPolicy) {
  const std::string csp =
      "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'none'\r\n";
  EXPECT_EQ(http_get(port(), "/").raw,
            expected_answer("200 OK", "text/html; charset=utf-8", "<!doctype html><p>panel</p>", csp));
  // An empty file is still a found file: 200 with Content-Length 0 and the full policy, not a 404.
  EXPECT_EQ(http_get(port(), "/empty.html").raw, expected_answer("200 OK", "text/html; charset=utf-8", "", csp));
  struct Case {
    const char* target;
    const char* type;
  };
  // The type follows the last extension, so app.min.js counts as js. Extensions are matched in
  // exact case, which leaves PIC.PNG with the generic type, and the same goes for .hidden and for
  // the unlisted txt.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.min.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/pic.png", "image/png"},
      {"/PIC.PNG", "application/octet-stream"},
      {"/logo.svg", "image/svg+xml"},
      {"/font.ttf", "font/ttf"},
      {"/font.woff2", "font/woff2"},
      {"/.hidden", "application/octet-stream"},
      {"/notes.txt", "application/octet-stream"},
      {"/sub/index.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_get(port(), c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("Content-Type").value_or(""), c.type) << c.target;
    // The policy is expected on scripts, images and unknown types too, not just on HTML pages.
    EXPECT_TRUE(reply.header("Content-Security-Policy")) << c.target;
  }
}

TEST_F(HttpRoutes, PanelFilesStayInsideThePanel) {
  // Puts a real file next to the panel directory. Without it, the "../outside.txt" targets would
  // give 404 simply because nothing is there.
  panel_->write_file("../outside.txt", "outside");
  // Directories are not served, even /sub, which holds an index.html; only "/" maps to one. Dots
  // and slashes are also tried in escaped form, since decoding comes before the lookup.
  // "/sub/..%2findex.html" would lead back to an existing panel file and is refused all the same.
  // The %00 row would name index.html if the path were cut at the zero byte.
  for (const char* target : {"/sub", "/sub/", "/../outside.txt", "/%2e%2e/outside.txt", "/sub/..%2findex.html",
                             "/a..b", "/index.html%00.png", "/missing.js", "/%2Fetc%2Fpasswd"}) {
    EXPECT_EQ(http_get(port(), target).raw, expected_answer("404 Not Found", "text/plain", "not found")) << target;
  }
}

// Builds a /ping request with exactly count headers. Host is the first, so the loop starts at 1
// and adds count - 1 fillers: 64 means Host and 63 fillers.
std::string request_with_headers(unsigned short port, int count) {
  std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 1; i < count; ++i) request += "X-Filler-" + std::to_string(i) + ": v\r\n";
  // Lines without a colon do not count.
  request += "no colon here\r\n\r\n";
  return request;
}

TEST_F(HttpRoutes, HeaderCountLimit) {
  // The extra line without a colon makes this 65 lines after the request line, yet it is served,
  // as only 64 of them are headers.
  EXPECT_EQ(raw_exchange(port(), request_with_headers(port(), 64)).status, 200);
  HttpReply over = raw_exchange(port(), request_with_headers(port(), 65));
  EXPECT_FALSE(over.answered());
  // Tells a connection that the helper closed from one left open until the client gave up waiting.
  EXPECT_FALSE(over.timedOut);
}

TEST_F(HttpRoutes, MalformedRequestsAreClosedUnanswered) {
  const std::string h = "Host: " + host() + "\r\n";
  // One byte more than 64 KiB (65536), so any line holding it is over the limit by itself.
  const std::string long_line(65537, 'a');
  struct Case {
    const char* what;
    std::string request;
    bool answered;
    bool halfClose = false;  // the client ends its side after sending
  };
  // For the two "head" rows the fixed parts are 20 bytes of request line, 3 of "X: " and 4 of line
  // ends, 27 in all. With 65509 - h.size() filler bytes the head is exactly 65536 bytes and
  // passes; one more byte makes 65537 and fails. Subtracting h.size() keeps this true whatever
  // number of digits the port has. In "bare line feeds" the substr drops the "\r\n" of h so that
  // "\n" can take its place.
  const Case cases[] = {
      {"one word", "GET\r\n" + h + "\r\n", false},
      {"empty line", "\r\n" + h + "\r\n", false},
      {"white space only", " \t\r\n" + h + "\r\n", false},
      {"nothing at all", "", false, true},
      {"bad utf-8 in request line", "GET /\xff HTTP/1.1\r\n" + h + "\r\n", false},
      {"bad utf-8 in a header", "GET /ping HTTP/1.1\r\n" + h + "X: \xc0\xaf\r\n\r\n", false},
      {"request line over 64 KiB", "GET /" + long_line + " HTTP/1.1\r\n" + h + "\r\n", false},
      {"header line over 64 KiB", "GET /ping HTTP/1.1\r\n" + h + "X: " + long_line + "\r\n\r\n", false},
      // The request line, Host, "X: ", the line's end and the empty line.
      {"head of 64 KiB", "GET /ping HTTP/1.1\r\n" + h + "X: " + long_line.substr(0, 65509 - h.size()) + "\r\n\r\n",
       true},
      {"head of 64 KiB and a byte",
       "GET /ping HTTP/1.1\r\n" + h + "X: " + long_line.substr(0, 65510 - h.size()) + "\r\n\r\n", false},
      {"words split by other white space", "GET\t/ping\xc2\xa0HTTP/1.1\r\n" + h + "\r\n", true},
      {"a single word version", "GET /ping\r\n" + h + "\r\n", true},
      {"bare line feeds", "GET /ping HTTP/1.1\n" + h.substr(0, h.size() - 2) + "\n\n", true},
      {"header block ended by the peer", "GET /ping HTTP/1.1\r\n" + h, true, true},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    // These rows need the helper to see the end of the stream while the test can still read, hence
    // shutdown of the sending side alone. An end of stream closes an unfinished header block, and
    // the request is then served; with no bytes at all there is nothing to answer.
    if (c.halfClose) {
      int fd = connect_loopback(port());
      ASSERT_GE(fd, 0);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test program. The empty request passes too, as sending 0 bytes returns
      // 0.
      ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
      ::shutdown(fd, SHUT_WR);
      std::string raw;
      char buf[4096];
      // Reads until the helper closes (0) or an error occurs (-1), because one reply may arrive in
      // several pieces.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      reply = parse_reply(raw);
    } else {
      reply = raw_exchange(port(), c.request);
    }
    EXPECT_EQ(reply.answered(), c.answered) << c.what;
    EXPECT_FALSE(reply.timedOut) << c.what;
    if (c.answered) {
      EXPECT_EQ(reply.status, 200) << c.what;
    }
  }
}

TEST_F(HttpRoutes, ContentLengthRules) {
  // The token is included so that the /rpc requests get past the checks and their answers depend
  // on how the body was read.
  const std::string h = "Host: " + host() + "\r\nx-brimvale-token: " + token() + "\r\n";
  // Not a number: the body is empty and the rest is not read as one.
  EXPECT_EQ(raw_exchange(port(), "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n").body,
            R"({"error":"bad_json","ok":false})");
  // A chunked body is not understood: no Content-Length means no body.
  EXPECT_EQ(raw_exchange(port(), "POST /rpc HTTP/1.1\r\n" + h +
                                 "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n")
                .body,
            R"({"error":"bad_json","ok":false})");
  // Above 80 MiB the connection closes before any body byte is read,
  // whatever the route.
  for (const std::string& route : {std::string("POST /rpc"), std::string("GET /ping")}) {
    // 83886081 is 80 * 1024 * 1024 + 1. No body follows the head, so a helper that waited for one
    // would show up as a timeout rather than a close.
    HttpReply over = raw_exchange(port(), route + " HTTP/1.1\r\n" + h + "Content-Length: 83886081\r\n\r\n");
    EXPECT_FALSE(over.answered()) << route;
    EXPECT_FALSE(over.timedOut) << route;
  }
  // A body that ends early is never answered.
  int fd = connect_loopback(port());
  ASSERT_GE(fd, 0);
  // Announces 10 bytes and sends 3. Even /ping, which has no use for a body, must not be answered
  // before the body is complete.
  std::string partial = "GET /ping HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[256];
  // Zero means an orderly close with nothing sent; an answer would give a positive count and a
  // reset would give -1.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST_F(HttpRoutes, LargestBodyIsReadWhole) {
  // The empty line is left off, so each request below can add headers before closing the head. The
  // length is exactly 80 MiB, the largest that ContentLengthRules leaves allowed.
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 83886080\r\n";
  const std::string body(83886080, ' ');
  // A refused request reads its body away first, then answers.
  HttpReply refused = raw_exchange(port(), head + "\r\n" + body, std::chrono::seconds(120));
  // Closing with unread input can reset a TCP connection and lose the reply on its way, so
  // receiving the 401 depends on the body having been drained.
  EXPECT_EQ(refused.status, 401);
  // An authorised one keeps it: 80 MiB of spaces is no JSON.
  HttpReply rpc = raw_exchange(port(), head + "x-brimvale-token: " + token() + "\r\n\r\n" + body,
                               std::chrono::seconds(120));
  EXPECT_EQ(rpc.body, R"({"error":"bad_json","ok":false})");
}

}  // namespace
}  // namespace brimvale::testing
