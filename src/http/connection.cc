#include "http/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "http/peer_identity.h"
#include "http/response.h"
#include "json/json_text.h"
#include "json/utf8.h"
#include "platform/fd.h"
#include "platform/scope_exit.h"
#include "update/hmac_sha256.h"

namespace brimvale {
namespace {

constexpr std::string_view kPingBody = R"({"app":"brimvale-resolve-helper"})";
constexpr std::string_view kUnauthorizedBody = R"({"ok":false,"error":"helper_token"})";

bool names_this_helper(std::string_view value, std::string_view prefix, std::string_view port) {
  return value.size() == prefix.size() + port.size() && value.starts_with(prefix) && value.ends_with(port);
}

bool host_ok(const HttpRequest& head, std::string_view port) {
  auto host = header_value(head.headers, "host");
  return host && (names_this_helper(*host, "127.0.0.1:", port) || names_this_helper(*host, "localhost:", port));
}

bool origin_ok(const HttpRequest& head, std::string_view port) {
  auto origin = header_value(head.headers, "origin");
  return !origin || names_this_helper(*origin, "http://127.0.0.1:", port) ||
         names_this_helper(*origin, "http://localhost:", port);
}

bool token_ok(const HttpRequest& head, std::string_view token) {
  auto sent = header_value(head.headers, "x-brimvale-token");
  return sent && constant_time_equal(*sent, token);
}

timeval timeval_of(std::chrono::milliseconds span) noexcept {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(span.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(span.count() % 1000 * 1000);
  return tv;
}

std::uint64_t query_number(const HttpRequest& request, std::string_view key) {
  auto text = query_value(request.query, key);
  if (!text) return 0;
  return parse_unsigned_decimal(*text).value_or(0);
}

// Passes the update gate, or answers its refusal. Returns whether to go on.
bool enter_gate(ByteStream& stream, RouteServices& services, bool allow_during_update) {
  Result<void> gate = services.begin_operation(allow_during_update);
  if (gate) return true;
  if (!ends_unanswered(gate.error())) write_rpc_reply(stream, fail(gate.error()));
  return false;
}

// Answers 200 with the bytes of `range`: on a socket straight from the file
// (the connection is cut short if the file shrank meanwhile); elsewhere
// through a buffer.
void send_range(ByteStream& stream, const FileRange& range) {
  if (stream.socket_fd() >= 0) {
    (void)stream.write_all(response_head("200 OK", "application/octet-stream", range.count), range.count > 0);
    if (range.count > 0) (void)send_file_range(stream.socket_fd(), range);
    return;
  }
  std::string bytes = range.bytes;
  if (range.fd.valid()) {
    auto read = pread_full(range.fd.get(), static_cast<off_t>(range.offset), static_cast<std::size_t>(range.count));
    if (!read || read->size() != range.count) return;
    bytes = std::move(*read);
  }
  write_response(stream, "200 OK", "application/octet-stream", bytes);
}

// GET /ping?nonce=<hex>: the page proves that it still talks to the helper
// that gave it its token before sending the token again. The proof is the
// HMAC-SHA256 of the nonce's text under the token's text; a nonce that is
// not 16 to 128 hexadecimal digits gets 400 "bad_nonce".
constexpr std::size_t kMinNonce = 16;
constexpr std::size_t kMaxNonce = 128;

bool nonce_ok(std::string_view nonce) {
  if (nonce.size() < kMinNonce || nonce.size() > kMaxNonce) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void answer_ping(ByteStream& stream, const HelperState& state, const HttpRequest& request) {
  auto nonce = query_value(request.query, "nonce");
  if (!nonce) return write_response(stream, "200 OK", "application/json", kPingBody);
  if (!nonce_ok(*nonce)) return write_response(stream, "400 Bad Request", "text/plain", "bad_nonce");
  std::string body = R"({"app":"brimvale-resolve-helper","proof":")" + hmac_sha256_hex(state.token, *nonce) + "\"}";
  write_response(stream, "200 OK", "application/json", body);
}

void answer_file_route(ByteStream& stream, HelperState& state, Route route, const HttpRequest& request) {
  RouteServices& services = *state.services;
  if (!enter_gate(stream, services, route == Route::FileRead)) return;
  ScopeExit end_operation([&] { services.end_operation(); });
  state.lastActivity.store(services.now_secs(), std::memory_order_relaxed);
  std::string path(query_value(request.query, "path").value_or(""));
  if (route == Route::FileRead) {
    auto range = services.open_file_range(path, query_number(request, "offset"), query_number(request, "length"));
    if (!range) {
      if (!ends_unanswered(range.error())) write_response(stream, "400 Bad Request", "text/plain", range.error().code);
      return;
    }
    return send_range(stream, *range);
  }
  Result<void> done = route == Route::FileWrite
                          ? services.write_file_at(path, query_number(request, "offset"), request.body)
                          : services.append_file(path, request.body);
  if (!done) {
    if (!ends_unanswered(done.error())) write_response(stream, "400 Bad Request", "text/plain", done.error().code);
    return;
  }
  write_response(stream, "200 OK", "text/plain", "ok");
}

void answer_rpc(ByteStream& stream, HelperState& state, const HttpRequest& request) {
  RouteServices& services = *state.services;
  state.lastActivity.store(services.now_secs(), std::memory_order_relaxed);
  std::string_view text = is_valid_utf8(request.body) ? request.body.view() : std::string_view{};
  auto root = parse_json(text);
  if (!root) return write_rpc_reply(stream, fail(root.error() == kTooLargeMessage ? "json_too_large" : "bad_json"));
  std::string method(root->get("method").as_text().value_or(""));
  if (!enter_gate(stream, services, services.allowed_during_update(method))) return;
  ScopeExit end_operation([&] { services.end_operation(); });
  RpcOutcome outcome = services.dispatch(method, root->get("params"));
  if (!outcome && ends_unanswered(outcome.error())) return;
  write_rpc_reply(stream, outcome);
}

void answer(ByteStream& stream, HelperState& state, Route route, const HttpRequest& request) {
  switch (route) {
    case Route::Forbidden:
      return write_response(stream, "403 Forbidden", "text/plain", "forbidden");
    case Route::Ping:
      return answer_ping(stream, state, request);
    case Route::Open: {
      std::string location = "/#token=" + state.token;
      return write_response(stream, "302 Found", "text/plain", "", ExtraHeader{"Location", location});
    }
    case Route::PanelFile:
      return serve_panel_file(stream, state.panelDir, request.path);
    case Route::Unauthorized:
      return write_response(stream, "401 Unauthorized", "application/json", kUnauthorizedBody);
    case Route::MethodNotAllowed:
      return write_response(stream, "405 Method Not Allowed", "text/plain", "");
    case Route::FileRead:
    case Route::FileWrite:
    case Route::FileAppend:
      return answer_file_route(stream, state, route, request);
    case Route::Rpc:
      return answer_rpc(stream, state, request);
  }
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keep the compiler from turning the loop into an early exit.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

Route choose_route(const HttpRequest& head, const HelperState& state) {
  const std::string port = std::to_string(state.port);
  if (!host_ok(head, port)) return Route::Forbidden;
  const bool authorised = token_ok(head, state.token) && origin_ok(head, port);
  if (head.method == "GET") {
    if (head.path == "/ping") return Route::Ping;
    if (head.path == "/open") return Route::Open;
    if (head.path == "/file" && authorised) return Route::FileRead;
    return Route::PanelFile;
  }
  if (head.method == "POST") {
    if (!authorised) return Route::Unauthorized;
    if (head.path == "/rpc") return Route::Rpc;
    if (head.path == "/file/write") return Route::FileWrite;
    if (head.path == "/file/append") return Route::FileAppend;
    return Route::Unauthorized;
  }
  return Route::MethodNotAllowed;
}

bool route_keeps_body(Route route) noexcept {
  return route == Route::Rpc || route == Route::FileWrite || route == Route::FileAppend;
}

void serve_request(ByteStream& stream, HelperState& state) {
  RequestReader reader(stream);
  auto request = reader.read_head();
  if (!request) return;
  // The deadline was the head's; the body's reads wait as each may.
  stream.set_read_deadline(std::nullopt);
  Route route = choose_route(*request, state);
  const bool waits_for_continue = expects_continue(*request);
  if (route_keeps_body(route)) {
    // Only a request that passed its checks is invited to send its body.
    if (waits_for_continue) (void)stream.write_all(kContinueAnswer);
    auto body = reader.read_body(request->contentLength);
    if (!body) return;
    request->body = std::move(*body);
  } else if (waits_for_continue) {
    // The client holds its body back until it hears from us: it gets its
    // answer at once, and whatever body it still sends is read away before
    // the connection closes.
    answer(stream, state, route, *request);
    (void)reader.discard_body(request->contentLength);
    return;
  } else if (!reader.discard_body(request->contentLength)) {
    return;
  }
  answer(stream, state, route, *request);
}

void handle_connection(UniqueFd fd, HelperState& state, const ConnectionTimeouts& timeouts) {
  const auto head_deadline = std::chrono::steady_clock::now() + timeouts.head;
  // Every account can reach the loopback port: serve only our own.
  if (!peer_is_same_account(fd.get())) return;
  const timeval read_timeout = timeval_of(timeouts.read);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  // A peer that takes nothing of the answer for this long is gone: the
  // write fails, and the operation behind it ends, instead of holding it
  // (and the update gate) for as long as the peer keeps the connection.
  const timeval send_timeout = timeval_of(timeouts.send);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  SocketStream stream(fd.get());
  stream.set_read_deadline(head_deadline);
  try {
    serve_request(stream, state);
  } catch (...) {
    // Nothing of a request outlives its connection; the helper goes on.
  }
}

}  // namespace brimvale
