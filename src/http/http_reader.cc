/*
 * Turns the bytes of one connection into a request head and, on demand, its body. read_head pulls
 * lines through a fixed buffer and cuts them into method, decoded path and query, and trimmed
 * headers. read_body or discard_body then carries on from wherever the head left pos_ and len_, so
 * the head has to be read first. The text helpers keep no state and work on whatever strings they
 * are given.
 */
#include "http/http_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/utf8.h"
#include "platform/ascii.h"

namespace brimvale {
namespace {

// Length of the UTF-8 sequence starting with `lead`; the text is already
// known to be valid UTF-8.
std::size_t sequence_length(unsigned char lead) noexcept {
  // Valid text puts only lead bytes here, so upper bounds are enough: 0xC3 is below 0xE0 and gives
  // 2.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Needs i + n to stay within the text. C2 A0 with n = 2 gives (0x02 << 6) | 0x20 = 0xA0, the
// no-break space.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t n) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// The first `want` words of valid UTF-8 text split on Unicode white space.
std::vector<std::string_view> first_words(std::string_view text, std::size_t want) {
  // The words are views into `text`, so a caller must copy them before it reuses that string.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size() && words.size() < want) {
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    bool space = is_white_space(decode_at(text, i, n));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end of the text met no white space to close it.
  if (start != std::string_view::npos && words.size() < want) words.push_back(text.substr(start));
  return words;
}

// Pieces are cut at "&" and the first "=" before decoding, so %26 and %3D become plain characters
// inside a key or value.
TextPairs parse_query(std::string_view raw) {
  TextPairs pairs;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last piece would be parsed for ever.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(url_decode(piece), std::string{});
    } else {
      pairs.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace

// The view points into `headers` and lasts only as long as that pair does. A header with an empty
// value gives "", not nullopt.
std::optional<std::string_view> header_value(const TextPairs& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> query_value(const TextPairs& query, std::string_view key) {
  for (const auto& [k, value] : query) {
    if (k == key) return std::string_view(value);
  }
  return std::nullopt;
}

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must exist: "%4" has size 2, so 0 + 2 < 2 fails and the "%" is kept as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // Decoding waits until all bytes are together, because one character may be spread over several
  // escapes, as in %C3%A9.
  return decode_utf8_lossy(bytes);
}

bool expects_continue(const HttpRequest& request) {
  auto expect = header_value(request.headers, "expect");
  return expect && equal_ignoring_ascii_case(*expect, "100-continue");
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Once only digits are left, overflow is what from_chars can still refuse: 18446744073709551616
  // is one too many.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Overwrites the buffer from its start, so it may be called only when pos_ == len_; otherwise
// unread bytes are lost. False means the input has ended.
Result<bool> RequestReader::fill() {
  BRIMVALE_ASSIGN_OR_RETURN(std::size_t got, stream_.read_some(buffer_, sizeof buffer_));
  pos_ = 0;
  len_ = got;
  return got > 0;
}

Result<bool> RequestReader::read_line(std::string& line) {
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      BRIMVALE_ASSIGN_OR_RETURN(bool more, fill());
      // Input that ends in mid-line still yields that line; the next call then returns false.
      if (!more) return any;
    }
    const char* start = buffer_ + pos_;
    const void* lf = std::memchr(start, '\n', len_ - pos_);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : len_ - pos_;
    // Counted before the bytes are kept, so no line grows past the bound.
    headBytes_ += take;
    // headBytes_ is never reset, so it adds up over the lines of the whole head: a total of 65536
    // passes, 65537 fails.
    if (headBytes_ > kMaxHeadBytes) return fail("head_too_large");
    line.append(start, take);
    pos_ += take;
    any = true;
    if (lf) return true;
  }
}

Result<HttpRequest> RequestReader::read_head() {
  HttpRequest request;
  std::string line;
  // Whether a line came is not checked here: empty input leaves `line` empty and fails below for
  // want of two words.
  BRIMVALE_TRY(read_line(line));
  // Has to come before first_words, whose decoding relies on valid UTF-8.
  if (!is_valid_utf8(line)) return fail("bad_utf8");
  std::vector<std::string_view> words = first_words(line, 2);
  if (words.size() < 2) return fail("bad_request_line");
  request.method.assign(words[0]);
  std::string_view target = words[1];
  std::size_t question = target.find('?');
  request.path = url_decode(target.substr(0, question));
  if (question != std::string_view::npos) request.query = parse_query(target.substr(question + 1));

  for (;;) {
    line.clear();
    BRIMVALE_ASSIGN_OR_RETURN(bool got, read_line(line));
    if (!got) break;
    if (!is_valid_utf8(line)) return fail("bad_utf8");
    // Trimming takes the line end off too, so a bare "\r\n" becomes empty and ends the block.
    std::string_view text = trim_white_space(line);
    if (text.empty()) break;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    // Tested after the colon check and before the pair is added, so lines without a colon do not
    // count and 64 pairs are the most ever held.
    if (request.headers.size() == kMaxHeaderPairs) return fail("too_many_headers");
    request.headers.emplace_back(std::string(trim_white_space(text.substr(0, colon))),
                                 std::string(trim_white_space(text.substr(colon + 1))));
  }

  // A value that is no decimal, or overflows, counts as length 0, so no body is read for it.
  if (auto value = header_value(request.headers, "content-length")) {
    request.contentLength = parse_unsigned_decimal(*value).value_or(0);
  }
  if (request.contentLength > kMaxBodyBytes) return fail("body_too_large");
  return request;
}

Result<BodyBuffer> RequestReader::read_body(std::uint64_t length) {
  if (length == 0) return BodyBuffer();
  const auto size = static_cast<std::size_t>(length);
  // The buffer has the announced length and is never filled ahead: a large
  // one comes as untouched pages, and only those the arriving bytes land in
  // are touched.
  BodyBuffer body(size);
  char* data = body.data();
  // The read that brought the end of the head may have brought body bytes as well; they come
  // first, or the body would start too late.
  std::size_t got = std::min(size, len_ - pos_);
  std::memcpy(data, buffer_ + pos_, got);
  pos_ += got;
  while (got < size) {
    // Asks for no more than is missing, so bytes after the body stay in the stream.
    BRIMVALE_ASSIGN_OR_RETURN(std::size_t read, stream_.read_some(data + got, size - got));
    if (read == 0) return fail("short_body");
    got += read;
  }
  return body;
}

Result<void> RequestReader::discard_body(std::uint64_t length) {
  while (length > 0) {
    if (pos_ == len_) {
      BRIMVALE_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return fail("short_body");
    }
    // The minimum is taken in 64 bits; the result is at most the buffer size, so the cast loses
    // nothing. Bytes past the body stay in the buffer.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, length));
    pos_ += take;
    length -= take;
  }
  return {};
}

}  // namespace brimvale
