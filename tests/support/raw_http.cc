/*
 * Sends given bytes to a loopback port over one TCP connection and splits what comes back into
 * status, headers and body. http_get and http_post go through http_request, which builds the
 * request text; raw_exchange then runs the socket loop and hands the collected bytes to
 * parse_reply. A Content-Length in the reply is not used to end the reading, so a server that
 * keeps the connection open makes the exchange last until its deadline and sets timedOut.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/loopback_address.h"

namespace brimvale::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale: 'H' (72) becomes 'h' (104), and other bytes must
    // match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply raw_exchange(unsigned short port, std::string_view request, std::chrono::milliseconds timeout) {
  HttpReply reply;
  int fd = connect_loopback(port);
  // A failed connection gives a default reply: answered() is false, status is 0 and timedOut stays
  // false.
  if (fd < 0) return reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as no limit. Less than a whole
    // millisecond left also rounds down to 0 and ends the loop as timed out.
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  std::size_t sent = 0;
  std::string raw;
  char buffer[65536];
  bool closed = false;
  // Send and read together, so a server that answers (or closes) before
  // taking the whole request is seen as it is.
  while (!closed) {
    // POLLOUT is requested only while bytes remain to be sent; a writable socket would otherwise
    // make poll return at once and the loop spin while waiting for the answer.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    int wait = remaining_ms();
    if (wait == 0) {
      reply.timedOut = true;
      break;
    }
    int ready = ::poll(&p, 1, wait);
    // An interrupted poll starts over with a freshly computed wait, so signals do not extend the
    // deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      reply.timedOut = ready == 0;
      break;
    }
    // Reading comes before sending, so an early answer is collected even while part of the request
    // is still unsent.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        raw.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Both an orderly close and a hard receive error end the loop; the bytes received before
        // that are kept and parsed.
        closed = true;
      }
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sent = request.size();  // the server stopped reading; keep reading its answer
      }
    }
  }
  ::close(fd);
  HttpReply parsed = parse_reply(std::move(raw));
  // parse_reply builds a new reply that knows nothing of the deadline, so the flag is carried
  // over; a timed-out reply can still hold a status and a partial body.
  parsed.timedOut = reply.timedOut;
  return parsed;
}

HttpReply parse_reply(std::string raw) {
  HttpReply reply;
  reply.raw = std::move(raw);
  std::string_view text = reply.raw;
  std::size_t head_end = text.find("\r\n\r\n");
  // Without the blank line that ends the head, only raw is filled: answered() can be true while
  // status is 0.
  if (head_end == std::string_view::npos) return reply;
  std::string_view head = text.substr(0, head_end);
  reply.body = std::string(text.substr(head_end + 4));
  std::size_t line_end = head.find("\r\n");
  reply.statusLine = std::string(head.substr(0, line_end));
  // Twelve characters are the nine of "HTTP/1.1 " plus a three-digit code, so "HTTP/1.1 404 Not
  // Found" is read from offset 9 and gives 404.
  if (reply.statusLine.size() >= 12 && reply.statusLine.starts_with("HTTP/1.1 ")) {
    reply.status = std::atoi(reply.statusLine.c_str() + 9);
  }
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(": ");
    // line_end already points past this line, so skipping one without ": " still moves on; the
    // last header has no line break after it, which makes line_end npos and ends the loop.
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return reply;
}

HttpReply http_request(unsigned short port, std::string_view method, std::string_view target,
                       const Headers& headers, std::optional<std::string_view> body, bool add_host) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  // The caller's Host counts in any letter case, so "host" in headers also keeps the default one
  // from being added.
  for (const auto& [name, value] : headers) has_host = has_host || same_name(name, "host");
  if (add_host && !has_host) request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
  // An empty body differs from no body: it sends "Content-Length: 0", while std::nullopt sends no
  // such header.
  if (body) request.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  request.append("\r\n");
  if (body) request.append(*body);
  return raw_exchange(port, request);
}

HttpReply http_get(unsigned short port, std::string_view target, const Headers& headers) {
  return http_request(port, "GET", target, headers, std::nullopt);
}

HttpReply http_post(unsigned short port, std::string_view target, std::string_view body, const Headers& headers) {
  return http_request(port, "POST", target, headers, body);
}

}  // namespace brimvale::testing
