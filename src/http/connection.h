// Serving one connection: read one request, check Host, token and Origin,
// route it, write one answer, close.
#pragma once

#include <chrono>
#include <string_view>

#include "http/byte_stream.h"
#include "http/helper_state.h"
#include "http/http_reader.h"
#include "platform/fd.h"

namespace brimvale {

inline constexpr std::chrono::seconds kConnectionReadTimeout{30};

// How long a connection may take, and its peer may stall, before it is
// closed. The whole head must arrive within `head` of the connection's
// start, however it trickles in; each read of the body may wait `read`;
// each write may wait `send` for the peer to take any of the answer, after
// which the answer is dropped and its operation ends.
struct ConnectionTimeouts {
  std::chrono::milliseconds head{30000};
  std::chrono::milliseconds read{kConnectionReadTimeout};
  std::chrono::milliseconds send{30000};
};

// Byte-for-byte comparison whose time does not depend on where the texts
// differ (only on their lengths).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// The routes of the helper. Every request gets exactly one of these.
enum class Route {
  Forbidden,         // Host check failed: 403
  Ping,              // GET /ping
  Open,              // GET /open: 302 to the panel with the token
  FileRead,          // GET /file with token and origin
  FileWrite,         // POST /file/write with token and origin
  FileAppend,        // POST /file/append with token and origin
  Rpc,               // POST /rpc with token and origin
  PanelFile,         // any other GET
  Unauthorized,      // any other POST: 401
  MethodNotAllowed,  // any other method: 405
};

// Chooses the route from the request line and headers alone (the body is
// not read yet).
Route choose_route(const HttpRequest& head, const HelperState& state);

// Whether the route's answer uses the request body.
bool route_keeps_body(Route route) noexcept;

// Reads, checks, routes and answers one request on `stream`. A request that
// cannot be read, or whose gate asks for no answer, gets none.
void serve_request(ByteStream& stream, HelperState& state);

// serve_request on an accepted socket with the time-outs above; closes
// the socket when done. A connection whose peer socket belongs to another
// account (or to no known one) is closed at once without an answer.
void handle_connection(UniqueFd fd, HelperState& state, const ConnectionTimeouts& timeouts = {});

}  // namespace brimvale
