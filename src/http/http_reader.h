// Reading one HTTP request from a connection, with every limit the helper
// keeps, and the small text helpers of the router (url_decode,
// header_value, query_value).
//
// A request is read in two steps so that the router can check who is
// asking before any body byte is held in memory: read_head() takes the
// request line and the header block, then the router either keeps the body
// (read_body) or reads it away through the read buffer (discard_body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_buffer.h"
#include "http/byte_stream.h"
#include "platform/result.h"

namespace brimvale {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kReadBufferSize = 8192;
// Header lines with a ":"; the next one ends the connection.
inline constexpr std::size_t kMaxHeaderPairs = 64;
inline constexpr std::uint64_t kMaxBodyBytes = 83886080;  // 80 MiB
// The request line and the header block together, line ends and the empty
// line that ends the block included: a head longer than this ends the
// connection, however its bytes are split into lines (a line without a
// ":" is skipped but its bytes count).
inline constexpr std::size_t kMaxHeadBytes = 65536;

struct HttpRequest {
  std::string method;         // first word of the request line, as sent
  std::string path;           // url_decode of the target before the first "?"
  TextPairs query;            // decoded pairs from the target after the "?"
  TextPairs headers;          // trimmed (name, value) pairs, names as sent
  std::uint64_t contentLength = 0;
  BodyBuffer body;            // filled by read_body only
};

// First header whose name equals `name` ignoring ASCII case (only A-Z fold).
std::optional<std::string_view> header_value(const TextPairs& headers, std::string_view name);

// First pair whose key equals `key` exactly.
std::optional<std::string_view> query_value(const TextPairs& query, std::string_view key);

// Percent-decoding of one path or query component: "%" and two hex digits
// give that byte, any other "%" stays, "+" becomes a space; the bytes are
// then decoded as UTF-8 with U+FFFD for invalid sequences.
std::string url_decode(std::string_view text);

// Whether the client waits for "100 Continue" before it sends the body
// (an "Expect" header of "100-continue", ignoring ASCII case).
bool expects_continue(const HttpRequest& request);

// The interim answer to such a client once its request may go on.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// An unsigned 64-bit decimal: an optional "+", then one or more ASCII
// digits and nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

class RequestReader {
 public:
  explicit RequestReader(ByteStream& stream) : stream_(stream) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the request line and the header block. Fails (the connection is
  // then closed without an answer) with:
  //   "read_timeout", "read_failed"  from the stream
  //   "head_too_large"  a head over kMaxHeadBytes
  //   "bad_utf8"        a line that is not valid UTF-8
  //   "bad_request_line" fewer than two words in the request line
  //   "too_many_headers" a 65th header pair
  //   "body_too_large"  Content-Length above kMaxBodyBytes
  Result<HttpRequest> read_head();

  // Reads exactly `length` body bytes into one buffer of that length, the
  // buffered bytes first and then straight from the stream in reads as
  // large as the stream gives. Only the memory the arriving bytes fill is
  // touched, however long the announced body. "short_body" when the input ends first; stream errors as above.
  Result<BodyBuffer> read_body(std::uint64_t length);

  // Reads and drops exactly `length` body bytes, through the read buffer.
  Result<void> discard_body(std::uint64_t length);

 private:
  // Appends one line (up to and including its line feed, or up to the end
  // of input) to `line`. Returns false when the input ended before any byte.
  Result<bool> read_line(std::string& line);
  Result<bool> fill();

  ByteStream& stream_;
  char buffer_[kReadBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t headBytes_ = 0;  // taken by read_line so far
};

}  // namespace brimvale
