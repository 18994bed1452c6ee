// A raw HTTP/1.1 client for talking to the helper on 127.0.0.1: the bytes
// sent are exactly the bytes given, and the answer is kept byte for byte.
//
//   std::string raw = raw_exchange(port, "GET /ping HTTP/1.1\r\nHost: ...\r\n\r\n");
//   HttpReply r = parse_reply(raw);      // r.status == 200, r.body, r.header("Content-Type")
//   HttpReply r = http_get(port, "/ping");                 // Host 127.0.0.1:port added
//   HttpReply r = http_post(port, "/rpc", body, {{"x-brimvale-token", token}});
//   r.answered()  is false when the helper closed without a byte.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  std::string raw;       // everything the server sent before closing
  int status = 0;        // 0 when nothing (or no status line) came back
  std::string statusLine;
  Headers headers;       // in order, as sent
  std::string body;
  bool timedOut = false;  // the server neither answered nor closed in time

  bool answered() const { return !raw.empty(); }
  // The first header with this name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends `request` (as much of it as the server
// takes), then reads until the server closes or `timeout` passes.
HttpReply raw_exchange(unsigned short port, std::string_view request,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Splits a raw answer into status, headers and body.
HttpReply parse_reply(std::string raw);

// GET or POST with "Host: 127.0.0.1:<port>" added unless `headers` holds a
// Host already (http_request with add_host false sends none).
HttpReply http_get(unsigned short port, std::string_view target, const Headers& headers = {});
HttpReply http_post(unsigned short port, std::string_view target, std::string_view body,
                    const Headers& headers = {});
// Any method, with a Content-Length when `body` is given.
HttpReply http_request(unsigned short port, std::string_view method, std::string_view target,
                       const Headers& headers, std::optional<std::string_view> body,
                       bool add_host = true);

// Opens a connection and keeps it open (for tests that hold connections
// idle); -1 on failure. The caller closes it.
int connect_loopback(unsigned short port);

}  // namespace brimvale::testing
