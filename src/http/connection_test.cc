/*
 * Checks how one request is served, from the bytes that come in to the bytes that go out. The
 * Router tests push a request through serve_request on a memory stream and compare both the answer
 * and the ordered list of calls that reached the recording services. The ConnectionTimeLimits
 * tests run handle_connection on a loopback socket, each with one short time-out, and use the same
 * services and state. The remaining tests call constant_time_equal, the answer writers and the
 * content type lookup directly, without a fixture.
 */
#include "http/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/response.h"
#include "platform/fd.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "update/hmac_sha256.h"

namespace brimvale {
namespace {

// Records what the router asks of the gate, the dispatcher and the file
// transfers, and answers as the test sets it up.
class RecordingServices final : public RouteServices {
 public:
  // The call is recorded before the error is returned, so a refused request shows up as a "begin"
  // that has no "end" after it.
  Result<void> begin_operation(bool allow) override {
    calls.push_back(std::string("begin ") + (allow ? "during-update" : "not-during-update"));
    if (gateError) return fail(*gateError);
    return {};
  }
  // The routes call this from a scope guard set up once the gate has let them in, so "end" is
  // expected even when the dispatch or file call failed.
  void end_operation() override { calls.push_back("end"); }
  // Not recorded itself; its result shows in the next entry, where "task.get" leads to "begin
  // during-update" and "job.begin" to "begin not-during-update".
  bool allowed_during_update(std::string_view method) override {
    return method == "task.get" || method == "job.renew";
  }
  RpcOutcome dispatch(std::string_view method, const JsonValue& params) override {
    // Absent params arrive as null, while an empty array still counts as "params". An empty method
    // name leaves two spaces in a row in the entry.
    calls.push_back("dispatch " + std::string(method) + (params.is_null() ? " null" : " params"));
    if (rpcError) return std::unexpected(*rpcError);
    return JsonValue::object();
  }
  Result<FileRange> open_file_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override {
    calls.push_back("read " + std::string(path) + " " + std::to_string(offset) + " " + std::to_string(length));
    if (fileError) return fail(*fileError);
    FileRange range;
    if (rangeFile) {
      auto fd = open_fd(*rangeFile, O_RDONLY);
      if (!fd) return fail(fd.error());
      range.fd = std::move(*fd);
      // Offset and length are taken as asked, without a look at the file's size, so a test can
      // promise more bytes than the file holds.
      range.offset = offset;
      range.count = length;
      return range;
    }
    // The descriptor stays invalid here, which makes send_range answer from these bytes; the count
    // has to agree with their length, 5.
    range.bytes = "bytes";
    range.count = 5;
    return range;
  }
  Result<void> write_file_at(std::string_view path, std::uint64_t offset, std::string_view bytes) override {
    calls.push_back("write " + std::string(path) + " " + std::to_string(offset) + " " + std::string(bytes));
    if (fileError) return fail(*fileError);
    return {};
  }
  Result<void> append_file(std::string_view path, std::string_view bytes) override {
    calls.push_back("append " + std::string(path) + " " + std::string(bytes));
    if (fileError) return fail(*fileError);
    return {};
  }
  // A fixed time, so a lastActivity of 1000 means that the route noted activity, and 0 that it did
  // not.
  std::uint64_t now_secs() override { return 1000; }

  std::vector<std::string> calls;
  // Each of these errors makes its calls fail until the test resets it; fileError is shared by
  // read, write and append.
  std::optional<Error> gateError;
  std::optional<Error> rpcError;
  std::optional<Error> fileError;
  // When set, ranges are served from this file at the asked offset/length.
  std::optional<std::filesystem::path> rangeFile;
};

// state_ only points at services_, so services_ is declared first and outlives it. googletest
// builds a new fixture for each test, so calls and errors do not carry over from one test to the
// next.
class Router : public ::testing::Test {
 protected:
  Router() {
    // Must agree with the Host line that serve() adds, because the whole value is compared, port
    // included; another number here would turn the answers into 403.
    state_.port = 4711;
    state_.token = std::string(48, 'a');
    state_.panelDir = panel_.path();
    state_.services = &services_;
    panel_.write_file("index.html", "<p>");
  }

  // Serves `head` (request line and headers, without the blank line) with
  // `body`; returns what was written back.
  std::string serve(std::string head, std::string_view body = "", bool with_token = true) {
    // The headers are appended straight to `head`, so each head passed in must end with a line
    // break. No Origin is added, which the origin check accepts.
    std::string input = std::move(head) + "Host: 127.0.0.1:4711\r\n";
    if (with_token) input += "x-brimvale-token: " + state_.token + "\r\n";
    input += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    input.append(body);
    // Chunks of three bytes make line ends, the blank line and the body fall across several reads,
    // so the reader has to join them again.
    MemoryStream stream(input, 3);
    serve_request(stream, state_);
    return stream.output();
  }
  // Cuts at the first blank line. Output without one also gives "", so tests that expect no answer
  // at all compare the whole output instead of this.
  static std::string body_of(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  testing::TempDir panel_;
  RecordingServices services_;
  HelperState state_;
};

TEST_F(Router, RpcPassesTheGateAndEndsTheOperationAfterAnswering) {
  std::string answer = serve("POST /rpc HTTP/1.1\r\n", R"({"method":"task.get","params":{"taskId":"x"}})");
  EXPECT_EQ(body_of(answer), R"({"ok":true,"result":{}})");
  // The body is parsed before the gate is asked, since the method name decides the flag that goes
  // to begin_operation.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"begin during-update", "dispatch task.get params", "end"}));
  EXPECT_EQ(state_.lastActivity.load(), 1000u);
}

TEST_F(Router, RpcMethodAndParamsShapes) {
  struct Case {
    const char* body;
    const char* dispatched;  // nullptr: not dispatched
    const char* answer;
  };
  // A method that is not text, or a root that is not an object, still reaches the dispatcher with
  // an empty name. The \xff byte is not valid UTF-8, so that body is replaced by empty text and
  // fails as "bad_json", just like the empty body.
  const Case cases[] = {
      {R"({"method":"job.begin"})", "dispatch job.begin null", R"({"ok":true,"result":{}})"},
      {R"({"method":7,"params":[]})", "dispatch  params", R"({"ok":true,"result":{}})"},
      {R"([1,2])", "dispatch  null", R"({"ok":true,"result":{}})"},
      {"{", nullptr, R"({"error":"bad_json","ok":false})"},
      {"", nullptr, R"({"error":"bad_json","ok":false})"},
      {"{\"method\":\"\xff\"}", nullptr, R"({"error":"bad_json","ok":false})"},
  };
  for (const Case& c : cases) {
    services_.calls.clear();
    // Cleared for each case, so that the 1000 checked below was stored by this request and not by
    // an earlier one.
    state_.lastActivity = 0;
    EXPECT_EQ(body_of(serve("POST /rpc HTTP/1.1\r\n", c.body)), c.answer) << c.body;
    if (c.dispatched) {
      EXPECT_EQ(services_.calls, (std::vector<std::string>{"begin not-during-update", c.dispatched, "end"})) << c.body;
    } else {
      // A parse error returns before the gate, so there is not even a "begin".
      EXPECT_TRUE(services_.calls.empty()) << c.body;
    }
    // Every authorised call counts as activity, even one that is no JSON.
    EXPECT_EQ(state_.lastActivity.load(), 1000u) << c.body;
  }
}

TEST_F(Router, GateRefusalIsAnsweredWithoutEndingAnOperation) {
  services_.gateError = Error{"update_busy"};
  EXPECT_EQ(body_of(serve("POST /rpc HTTP/1.1\r\n", R"({"method":"job.begin"})")),
            R"({"error":"update_busy","ok":false})");
  // A gate refusal on a file route comes in the JSON envelope too, because both kinds of route
  // share enter_gate; only errors of the file call itself are answered as plain text.
  EXPECT_EQ(body_of(serve("POST /file/append?path=/x HTTP/1.1\r\n", "abc")), R"({"error":"update_busy","ok":false})");
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"begin not-during-update", "begin not-during-update"}));
}

TEST_F(Router, NoAnswerErrorsCloseSilently) {
  // This error is one for which ends_unanswered holds, so enter_gate writes nothing, on the RPC
  // route and on the file route alike.
  services_.gateError = Error::broken_lock();
  EXPECT_EQ(serve("POST /rpc HTTP/1.1\r\n", R"({"method":"x"})"), "");
  EXPECT_EQ(serve("GET /file?path=/x HTTP/1.1\r\n"), "");
  // The gate must open again, or the next request would stop there and never meet rpcError.
  services_.gateError.reset();
  services_.calls.clear();
  services_.rpcError = Error::broken_lock();
  EXPECT_EQ(serve("POST /rpc HTTP/1.1\r\n", R"({"method":"x"})"), "");
  // The operation that was begun is still ended.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"begin not-during-update", "dispatch x null", "end"}));
}

TEST_F(Router, FileRoutes) {
  struct Case {
    std::string head;
    std::string body;
    std::string call;
  };
  // "%2B7" decodes to "+7" and is read as 7, while "abc", "-1" and a value too large for 64 bits
  // become 0. An absent path is passed on as empty text, the first of two paths wins, and append
  // ignores the offset.
  const Case cases[] = {
      {"GET /file?path=%2Ftmp%2Fa&offset=5&length=%2B7 HTTP/1.1\r\n", "", "read /tmp/a 5 7"},
      {"GET /file?offset=abc&length=-1 HTTP/1.1\r\n", "", "read  0 0"},
      // A plus sign is a space, so this is no number.
      {"GET /file?path=/a&length=+7 HTTP/1.1\r\n", "", "read /a 0 0"},
      {"GET /file?path=/a&path=/b&offset=99999999999999999999 HTTP/1.1\r\n", "", "read /a 0 0"},
      {"POST /file/write?path=/w&offset=3 HTTP/1.1\r\n", "data", "write /w 3 data"},
      {"POST /file/append?path=/w&offset=3 HTTP/1.1\r\n", "more", "append /w more"},
  };
  for (const Case& c : cases) {
    services_.calls.clear();
    std::string answer = serve(c.head, c.body);
    // Fatal on purpose: the checks below index into the list and would read past its end if a call
    // had not been made.
    ASSERT_EQ(services_.calls.size(), 3u) << c.head;
    EXPECT_EQ(services_.calls[1], c.call) << c.head;
    // Of the file routes only the read passes true to the gate, so reads may go on during an
    // update while writes and appends may not.
    EXPECT_EQ(services_.calls[0], c.head.starts_with("GET") ? "begin during-update" : "begin not-during-update");
    EXPECT_EQ(services_.calls[2], "end");
    EXPECT_EQ(body_of(answer), c.head.starts_with("GET") ? "bytes" : "ok") << c.head;
  }
  // From here the file call fails after the gate has let it in, which gives status 400 with the
  // error code as the body.
  services_.fileError = Error{"path_not_allowed"};
  std::string refused = serve("POST /file/write?path=/etc/x HTTP/1.1\r\n", "x");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n")) << refused;
  EXPECT_EQ(body_of(refused), "path_not_allowed");
}

TEST_F(Router, FileRangeFromAnOpenFile) {
  services_.rangeFile = panel_.write_file("data.bin", "0123456789");
  // A memory stream has no socket, so the range is read in full before the head is written. Offset
  // 2 and length 5 give "23456"; at offset 8 only two of the five bytes exist, and since nothing
  // has been sent yet, the output stays empty.
  EXPECT_EQ(body_of(serve("GET /file?path=x&offset=2&length=5 HTTP/1.1\r\n")), "23456");
  // A file that is shorter than its range promised is not answered.
  EXPECT_EQ(serve("GET /file?path=x&offset=8&length=5 HTTP/1.1\r\n"), "");
}

TEST_F(Router, RefusedRequestsTouchNothing) {
  for (const char* head : {"POST /rpc HTTP/1.1\r\n", "POST /file/write?path=/x HTTP/1.1\r\n",
                           "GET /file?path=/x HTTP/1.1\r\n"}) {
    // The two POSTs get 401, but GET /file without a token falls through to the panel files. The
    // answers therefore differ, and the check is only that there is one.
    std::string answer = serve(head, "{}", /*with_token=*/false);
    EXPECT_FALSE(answer.empty()) << head;
  }
  EXPECT_TRUE(services_.calls.empty());
  EXPECT_EQ(state_.lastActivity.load(), 0u);
}

// A nonce on /ping is answered with the HMAC-SHA256 of its text under the
// token, without the token being sent and without touching the gate; plain
// /ping keeps its fixed answer, and a nonce that is no hex of 16 to 128
// digits is refused.
TEST_F(Router, PingProvesTheTokenOnlyForAWellFormedNonce) {
  // These two sit exactly on the length limits, 16 and 128; the cases with 15 and 129 digits lie
  // just outside them.
  const std::string nonce16(16, 'f');
  const std::string nonce128(128, '0');
  // With a repeated nonce the first counts, otherwise "00" would be refused as too short. Mixed
  // case is hashed as it was sent. "%00" decodes to one byte, which makes 16 characters, so that
  // case fails on the digit and not on the length; the trailing plus sign turns into a space and
  // fails the same way.
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"/ping", "200 OK", R"({"app":"brimvale-resolve-helper"})"},
      {"/ping?nonce=" + nonce16, "200 OK",
       R"({"app":"brimvale-resolve-helper","proof":")" + hmac_sha256_hex(state_.token, nonce16) + "\"}"},
      {"/ping?nonce=" + nonce128 + "&nonce=00", "200 OK",
       R"({"app":"brimvale-resolve-helper","proof":")" + hmac_sha256_hex(state_.token, nonce128) + "\"}"},
      {"/ping?nonce=A1b2C3d4E5f60718", "200 OK",
       R"({"app":"brimvale-resolve-helper","proof":")" + hmac_sha256_hex(state_.token, "A1b2C3d4E5f60718") + "\"}"},
      {"/ping?nonce=", "400 Bad Request", "bad_nonce"},
      {"/ping?nonce=" + std::string(15, 'a'), "400 Bad Request", "bad_nonce"},
      {"/ping?nonce=" + std::string(129, 'a'), "400 Bad Request", "bad_nonce"},
      {"/ping?nonce=" + std::string(15, 'a') + "g", "400 Bad Request", "bad_nonce"},
      {"/ping?nonce=" + std::string(15, 'a') + "%00", "400 Bad Request", "bad_nonce"},
      {"/ping?nonce=" + std::string(16, 'a') + "+", "400 Bad Request", "bad_nonce"},
  };
  for (const Case& c : cases) {
    // Sent without a token, because /ping is chosen before the result of the token check is used.
    std::string answer = serve("GET " + c.target + " HTTP/1.1\r\n", "", /*with_token=*/false);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.target << "\n" << answer;
    EXPECT_EQ(body_of(answer), c.body) << c.target;
  }
  EXPECT_TRUE(services_.calls.empty());
  EXPECT_EQ(state_.lastActivity.load(), 0u);
}

TEST_F(Router, OnlyRequestsThatPassTheirChecksAreToldToContinue) {
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string rpc = serve("POST /rpc HTTP/1.1\r\n" + expect, R"({"method":"task.get"})");
  EXPECT_TRUE(rpc.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << rpc;
  // The first blank line ends the 100 Continue answer, so the search skips its 4 characters and
  // looks at the final answer only.
  EXPECT_EQ(body_of(rpc.substr(rpc.find("\r\n\r\n") + 4)), R"({"ok":true,"result":{}})");
  const std::string write = serve("POST /file/write?path=/w HTTP/1.1\r\n" + expect, "data");
  EXPECT_TRUE(write.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << write;
  // The RPC request left entries 0 to 2 and this request's "begin" is entry 3, so the write is
  // entry 4. at() throws if the list is shorter.
  EXPECT_EQ(services_.calls.at(4), "write /w 0 data");

  // Refused requests get their usual answer at once, even when the body
  // never comes, and no invitation to send it.
  struct Case {
    std::string head;
    const char* statusLine;
  };
  const std::string token = "x-brimvale-token: " + state_.token + "\r\n";
  // Each case fails at another check: no token, a foreign Origin despite the token, a foreign
  // Host, which is checked before the token and gives 403, and a method that is neither GET nor
  // POST.
  const Case refused[] = {
      {"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nOrigin: http://evil\r\n" + token, "HTTP/1.1 401 Unauthorized\r\n"},
      {"POST /rpc HTTP/1.1\r\nHost: evil:4711\r\n" + token, "HTTP/1.1 403 Forbidden\r\n"},
      {"PUT /rpc HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n" + token, "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  services_.calls.clear();
  for (const Case& c : refused) {
    // Five bytes are announced but the input ends after the blank line, so the test passes only if
    // the answer is written before the body is waited for.
    MemoryStream stream(c.head + expect + "Content-Length: 5\r\n\r\n", 3);
    serve_request(stream, state_);
    EXPECT_TRUE(stream.output().starts_with(c.statusLine)) << c.head << stream.output();
    EXPECT_EQ(stream.output().find("100 Continue"), std::string::npos) << c.head;
  }
  EXPECT_TRUE(services_.calls.empty());
}

// handle_connection on a real loopback connection with short time-outs:
// the client end is the test's, the served end runs on a thread.
class ConnectionTimeLimits : public Router {
 protected:
  ConnectionTimeLimits() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks a free one, and getsockname below reads it
    // back. Tests running side by side do not collide.
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Used only to connect. state_.port stays 4711, which is why the requests below name 4711 in
    // their Host line and not the real port.
    port_ = ntohs(address.sin_port);
  }
  ~ConnectionTimeLimits() override {
    if (client_ >= 0) ::close(client_);
  }

  // Connects, and serves the accepted end with `timeouts` on a thread;
  // the future is ready once handle_connection has returned.
  std::future<void> connect_and_serve(const ConnectionTimeouts& timeouts) {
    // Connecting before accepting works on one thread, because the kernel completes the handshake
    // for a listening socket and queues the connection.
    client_ = testing::connect_loopback(port_);
    EXPECT_GE(client_, 0);
    UniqueFd served(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(served.valid());
    // The lambda is mutable so that it can move the descriptor on into handle_connection, which
    // closes it. It also uses the fixture through `this`; a future from std::async waits in its
    // destructor, so the thread ends before the fixture is gone.
    return std::async(std::launch::async, [this, timeouts, fd = std::move(served)]() mutable {
      handle_connection(std::move(fd), state_, timeouts);
    });
  }

  UniqueFd listener_;
  unsigned short port_ = 0;
  int client_ = -1;
};

using namespace std::chrono_literals;

// A head sent one byte at a time, each well within the read time-out, is
// cut off once the head's time is up, unanswered.
TEST_F(ConnectionTimeLimits, AHeadThatNeverEndsIsClosedWhenItsTimeIsUp) {
  // Only the head's limit is short. With 30 s for a single read, a close within the 20 s allowed
  // below points to the head deadline.
  auto served = connect_and_serve({.head = 300ms, .read = 30s, .send = 30s});
  // The blank line that would end the head is left out, so the reader keeps asking for more.
  ASSERT_TRUE(testing::send_all(client_, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n"));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The 50 ms wait also sets the pace, about six bytes before the 300 ms are up. The result of the
  // send is ignored, as the other end may close in between, and MSG_NOSIGNAL keeps that from
  // raising SIGPIPE.
  while (served.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    (void)::send(client_, "X", 1, MSG_NOSIGNAL);
  }
  // Reached without a result only when the limit did not work. Closing the client gives the reader
  // its end of input, so that the wait can return; the exchange to -1 keeps the destructor from
  // closing the descriptor twice.
  if (served.wait_for(0s) != std::future_status::ready) {
    ::close(std::exchange(client_, -1));
    served.wait();
    FAIL() << "still reading the head";
  }
  EXPECT_EQ(testing::read_to_close(client_, 5s), "");
}

// A client that asks for a large range and never reads: once the answer
// has stalled for the send time-out, the connection is dropped and the
// operation ends.
TEST_F(ConnectionTimeLimits, APeerThatNeverReadsIsDroppedAndItsOperationEnds) {
  const std::filesystem::path big = panel_.write_file("big.bin", "");
  // Grows the file to 64 MiB of zeros without writing them: 64 << 20 is 67108864, the length asked
  // for below. It has to be far more than the socket buffers take in, or the send would finish
  // without a reader.
  std::filesystem::resize_file(big, 64u << 20);
  services_.rangeFile = big;
  auto served = connect_and_serve({.head = 30s, .read = 30s, .send = 300ms});
  ASSERT_TRUE(testing::send_all(client_, "GET /file?path=big&length=67108864 HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n"
                                         "x-brimvale-token: " + state_.token + "\r\n\r\n"));
  if (served.wait_for(20s) != std::future_status::ready) {
    // Closing with unread bytes resets the connection, which ends the wait.
    ::close(std::exchange(client_, -1));
    served.wait();
    FAIL() << "the answer waited for the peer";
  }
  // The list is filled on the serving thread, so it is read only once the future is ready. The
  // absent offset shows up as 0.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"begin during-update", "read big 0 67108864", "end"}));
}

TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("abc", "ABC"));
  // The explicit length is needed because a view made from the plain literal would stop at the
  // zero byte. Both texts then have three bytes and differ only in the middle one.
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0c", 3), "abc"));
}

// A small answer goes out in one write, head and body in the fixed order.
TEST(Answers, SmallAnswerIsOneWriteInTheFixedOrder) {
  MemoryStream stream("");
  write_response(stream, "200 OK", "text/plain", "hello", ExtraHeader{"X-Extra", "v"});
  EXPECT_EQ(stream.output(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
            "X-Extra: v\r\n\r\nhello");
  EXPECT_EQ(stream.writes().size(), 1u);
  // Pins the length of the policy text, so an edit that adds or drops a character has to be
  // repeated here.
  EXPECT_EQ(kPanelContentSecurityPolicy.size(), 193u);
}

// Up to kOneWriteBodyBytes the body joins the head; past it the head and
// the body are two writes, with the same bytes.
TEST(Answers, LargeBodyIsASecondWriteAfterTheHead) {
  // The head contains the Content-Length, so its own size depends on the body's; each expected
  // head is built for exactly the body it goes with.
  const std::string head_of_limit = response_head("200 OK", "text/plain", kOneWriteBodyBytes);
  const std::string at_limit(kOneWriteBodyBytes, 'a');
  MemoryStream one("");
  write_response(one, "200 OK", "text/plain", at_limit);
  EXPECT_EQ(one.output(), head_of_limit + at_limit);
  EXPECT_EQ(one.writes(), std::vector<std::size_t>{head_of_limit.size() + at_limit.size()});

  // A single byte more is enough to switch to two writes, which shows that the limit itself still
  // belongs to the joined case.
  const std::string past_limit(kOneWriteBodyBytes + 1, 'b');
  const std::string head = response_head("200 OK", "text/plain", past_limit.size());
  MemoryStream two("");
  write_response(two, "200 OK", "text/plain", past_limit);
  EXPECT_EQ(two.output(), head + past_limit);
  EXPECT_EQ(two.writes(), (std::vector<std::size_t>{head.size(), past_limit.size()}));
}

TEST(Answers, RpcEnvelope) {
  struct Case {
    RpcOutcome outcome;
    const char* body;
  };
  // Inserted as b, then a, but expected as a, then b below: objects are written in key order. That
  // is also why "error" comes before "ok" in the refusals.
  JsonValue result = JsonValue::object();
  result.insert("b", 1);
  result.insert("a", "x");
  const Case cases[] = {
      {std::unexpected(Error{"bad_json"}), R"({"error":"bad_json","ok":false})"},
      {std::unexpected(Error{"quote\"d"}), R"({"error":"quote\"d","ok":false})"},
      {JsonValue::object(), R"({"ok":true,"result":{}})"},
      {JsonValue(), R"({"ok":true,"result":null})"},
      {result, R"({"ok":true,"result":{"a":"x","b":1}})"},
  };
  for (const Case& c : cases) {
    MemoryStream stream("");
    write_rpc_reply(stream, c.outcome);
    // Errors also travel with status 200; the client learns of them from "ok" in the body. The
    // length is counted from the expected text, so an escaped quote counts as two bytes.
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(std::string_view(c.body).size()) +
                           "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
                           "no-referrer\r\nCache-Control: no-store\r\n\r\n" + c.body;
    EXPECT_EQ(stream.output(), expected);
  }
}

TEST(Answers, PanelContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only what follows the last dot of the file name counts: "app.min.js" goes by "js", and the dot
  // in the directory "p.d" is ignored. A name without an extension, a trailing dot or upper-case
  // "PNG" falls back to application/octet-stream.
  const Case cases[] = {
      {"/p/app.min.js", "text/javascript; charset=utf-8"},
      {"/p/x.PNG", "application/octet-stream"},
      {"/p/.env", "application/octet-stream"},
      {"/p/.env.json", "application/json"},
      {"/p.d/noext", "application/octet-stream"},
      {"/p/trailing.", "application/octet-stream"},
      {"/p/a.woff2", "font/woff2"},
  };
  for (const Case& c : cases) EXPECT_EQ(panel_content_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace brimvale
