/*
 * Checks the request reader and its text helpers against requests held in memory. A MemoryStream
 * hands the input out in pieces of a chosen size, so the same bytes can be made to break at
 * different places, and its consumed() shows how far the reader went. The helpers are tested
 * through tables of input and expected result. The reader tests go through read_head first and
 * then read or discard the body, either by hand or through read_request, which joins both steps
 * and passes on the first error.
 */
#include "http/http_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

TEST(UrlDecode, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In "%%41" the first "%" is followed by "%4", which is no pair of hex digits, so it stays and
  // %41 then gives "A". The "%00" row needs an explicit length, since a view made from the bare
  // literal would end at the NUL. In "%E2%82A" the two bytes begin a three-byte sequence that "A"
  // breaks off, so together they give one U+FFFD.
  const Case cases[] = {
      {"/%70ing", "/ping"},
      {"%2Ftmp%2Fx", "/tmp/x"},
      {"%2ftmp%2fx", "/tmp/x"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%", "%"},
      {"%4", "%4"},
      {"ab%", "ab%"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%00", std::string_view("\0", 1)},
      {"%C3%A9", "\xc3\xa9"},
      // Bytes that are no UTF-8 become U+FFFD, one per maximal bad piece.
      {"%FF", "\xef\xbf\xbd"},
      {"%C3", "\xef\xbf\xbd"},
      {"%E2%82A", "\xef\xbf\xbd" "A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(ParseUnsignedDecimal, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> out;
  };
  // The two long numbers are 2^64 - 1, the largest value that fits, and 2^64, the first that does
  // not. One "+" is dropped; in "++1" the second meets the digit check and fails.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"0012", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.in), c.out) << c.in;
}

TEST(HeaderAndQueryLookup, FirstMatchWins) {
  // The last name ends in C3 89 and is looked up below as C3 A9. The two differ just in bit 0x20,
  // as "A" and "a" do, so a fold that cleared or set that bit in every byte would wrongly match
  // them.
  TextPairs headers = {{"Content-Type", "a"}, {"HOST", "h1"}, {"host", "h2"}, {"X-\xc3\x89", "e"}};
  EXPECT_EQ(header_value(headers, "host"), "h1");
  EXPECT_EQ(header_value(headers, "content-type"), "a");
  // Only A-Z fold.
  EXPECT_EQ(header_value(headers, "x-\xc3\xa9"), std::nullopt);
  EXPECT_EQ(header_value(headers, "missing"), std::nullopt);

  // A key with an empty value must be told apart from a missing key: one gives "", the other
  // nullopt.
  TextPairs query = {{"path", "/a"}, {"Path", "/b"}, {"path", "/c"}, {"empty", ""}};
  EXPECT_EQ(query_value(query, "path"), "/a");
  EXPECT_EQ(query_value(query, "Path"), "/b");
  EXPECT_EQ(query_value(query, "empty"), "");
  EXPECT_EQ(query_value(query, "PATH"), std::nullopt);
}

// Reads a whole request (head and body) from `input`, delivered `chunk`
// bytes at a time.
Result<HttpRequest> read_request(std::string input, std::size_t chunk = 1 << 20) {
  // The default piece is larger than the reader's 8192-byte buffer, so for the head the buffer
  // sets the size of each read.
  MemoryStream stream(std::move(input), chunk);
  RequestReader reader(stream);
  BRIMVALE_ASSIGN_OR_RETURN(HttpRequest request, reader.read_head());
  // Called for length 0 too, which gives an empty body without touching the stream.
  BRIMVALE_ASSIGN_OR_RETURN(request.body, reader.read_body(request.contentLength));
  return request;
}

TEST(RequestReader, ParsesEveryPartAcrossChunkBoundaries) {
  // The query holds the odd shapes: "&&" makes an empty piece that is skipped, "flag" has no "=",
  // "k=v=w" splits at the first one, "=e" has an empty key, and "x" comes twice and is kept twice.
  // Among the headers, the line without a colon leaves no pair, while "Empty:" leaves one with an
  // empty value.
  const std::string input =
      "POST /a%20b/c+d?path=%2Ftmp%2Fx&&flag&k=v=w&=e&x=1&x=2 HTTP/1.1\r\n"
      "Host: 127.0.0.1:9\r\n"
      "  X-Spaced  :  two words \t\r\n"
      "no colon line\r\n"
      "Empty:\r\n"
      "Content-Length: +5\r\n"
      "\r\n"
      "hello";
  // At 1 the buffer is refilled for each byte of the head and the body comes wholly from the
  // stream; at 8192 the input arrives in one read and the body is copied out of the buffer.
  for (std::size_t chunk : {1, 2, 3, 7, 8192}) {
    auto request = read_request(input, chunk);
    ASSERT_TRUE(request) << chunk << " " << request.error().code;
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/a b/c d");
    EXPECT_EQ(request->query, (TextPairs{{"path", "/tmp/x"}, {"flag", ""}, {"k", "v=w"}, {"", "e"}, {"x", "1"},
                                        {"x", "2"}}));
    EXPECT_EQ(request->headers, (TextPairs{{"Host", "127.0.0.1:9"}, {"X-Spaced", "two words"}, {"Empty", ""},
                                          {"Content-Length", "+5"}}));
    EXPECT_EQ(request->contentLength, 5u);
    EXPECT_EQ(request->body, "hello");
  }
}

TEST(RequestReader, RequestLineWords) {
  struct Case {
    std::string line;
    std::string method, path;
  };
  // The method keeps its case, and words after the second are ignored. The U+200B row shows that
  // its three bytes stay part of the method, so "y" becomes the path.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", "GET", "/"},
      {"  GET   /x  \r\n", "GET", "/x"},
      {"get /x extra words here\n", "get", "/x"},
      // U+00A0 and U+3000 are white space.
      {"GET\xc2\xa0/x\xe3\x80\x80HTTP/1.1\r\n", "GET", "/x"},
      // U+200B is not.
      {"GET\xe2\x80\x8b/x y\r\n", "GET\xe2\x80\x8b/x", "y"},
      {"GET /end-of-input", "GET", "/end-of-input"},
  };
  for (const Case& c : cases) {
    // The added line end is the empty line for most rows. For the last row it ends the request
    // line itself, and the header block is then closed by the end of input.
    auto request = read_request(c.line + "\r\n");
    ASSERT_TRUE(request) << c.line;
    EXPECT_EQ(request->method, c.method) << c.line;
    EXPECT_EQ(request->path, c.path) << c.line;
  }
}

TEST(RequestReader, HeaderBlockEnds) {
  // A line of white space only ends the block; so does the end of input.
  auto spaced = read_request("GET / HTTP/1.1\r\nA: 1\r\n \t\r\nB: 2\r\n\r\n");
  ASSERT_TRUE(spaced);
  // "B: 2" is missing because the reader stopped at the white space line before it.
  EXPECT_EQ(spaced->headers, (TextPairs{{"A", "1"}}));
  // The last line has no line feed; read_line still returns it, and the call after that reports
  // the end.
  auto ended = read_request("GET / HTTP/1.1\r\nA: 1\r\nB: 2");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->headers, (TextPairs{{"A", "1"}, {"B", "2"}}));
}

// Each line takes at most 8 bytes for the counts used here, so the limit on pairs is met long
// before the one on head bytes.
std::string headers_of(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "H" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST(RequestReader, Failures) {
  // Heads of `total` bytes: a request line and a header line padded to
  // it, and lines without a colon.
  auto padded = [](std::string_view prefix, std::string_view suffix, std::size_t total) {
    // The total includes prefix and suffix: for "G ", "\r\n\r\n" and 65536 it puts in 65530
    // letters. `total` must not be less than the two together, or the subtraction wraps.
    return std::string(prefix) + std::string(total - prefix.size() - suffix.size(), 'a') + std::string(suffix);
  };
  auto colonless = [](std::size_t total) {
    std::string head = "GET / x\r\n";
    while (total - 2 - head.size() >= 4) head += "x\n";
    // The loop leaves 2 or 3 bytes to fill, so the count here is 1 or 2 and cannot wrap. For
    // 65536, 65534 - 9 = 65525 is odd and goes down to 3: two "y" and the line feed added below.
    head.append(total - 2 - head.size() - 1, 'y');
    return head + "\n\r\n";
  };
  const std::size_t max = kMaxHeadBytes;
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> error;  // nothing: reads fine
  };
  // ED A0 80 would encode a surrogate and C0 AF is an overlong "/"; UTF-8 allows neither. The row
  // "without an end" cuts the closing "\r\n" off a full head and appends another, so the count
  // passes the bound before an empty line comes. A length of 83886080 is accepted by read_head,
  // and the error comes from the body that never arrives. Lengths that cannot be parsed count as
  // 0, so those requests read fine and what follows the head is left alone.
  const Case cases[] = {
      {"empty input", "", "bad_request_line"},
      {"one word", "GET\r\n\r\n", "bad_request_line"},
      {"bad utf-8 request line", "GET /\xed\xa0\x80 x\r\n\r\n", "bad_utf8"},
      {"overlong utf-8 header", "GET / x\r\nA: \xc0\xaf\r\n\r\n", "bad_utf8"},
      {"bad utf-8 after the block is fine", "GET / x\r\n\r\n\xff", std::nullopt},
      {"64 headers", "GET / x\r\n" + headers_of(64) + "\r\n", std::nullopt},
      {"65 headers", "GET / x\r\n" + headers_of(65) + "\r\n", "too_many_headers"},
      {"64 headers and colon-less lines", "GET / x\r\n" + headers_of(64) + "junk\r\njunk\r\n\r\n", std::nullopt},
      {"request line at the bound", padded("G ", "\r\n\r\n", max), std::nullopt},
      {"request line at the bound, bare LF", padded("G ", "\n\n", max), std::nullopt},
      {"request line over the bound", padded("G ", "\r\n\r\n", max + 1), "head_too_large"},
      {"unended line over the bound", padded("G ", "", max + 1), "head_too_large"},
      {"header line at the bound", padded("GET / x\r\nA:", "\r\n\r\n", max), std::nullopt},
      {"header line over the bound", padded("GET / x\r\nA:", "\r\n\r\n", max + 1), "head_too_large"},
      {"colon-less lines at the bound", colonless(max), std::nullopt},
      {"colon-less lines over the bound", colonless(max + 1), "head_too_large"},
      {"colon-less lines without an end", colonless(max).substr(0, max - 2) + colonless(max), "head_too_large"},
      {"body at the limit announced", "GET / x\r\nContent-Length: 83886080\r\n\r\n", "short_body"},
      {"body over the limit", "GET / x\r\nContent-Length: 83886081\r\n\r\n", "body_too_large"},
      {"huge length", "GET / x\r\nContent-Length: 99999999999999999999\r\n\r\n", std::nullopt},
      {"length not a number", "GET / x\r\nContent-Length: 12abc\r\n\r\nrest", std::nullopt},
      {"negative length", "GET / x\r\nContent-Length: -1\r\n\r\n", std::nullopt},
      {"first length wins", "GET / x\r\ncontent-length: 2\r\nContent-Length: 99\r\n\r\nab", std::nullopt},
      {"short body", "GET / x\r\nContent-Length: 4\r\n\r\nabc", "short_body"},
  };
  for (const Case& c : cases) {
    // Pieces of 4096 bytes bring a head of exactly 65536 in 16 reads, so the count has to carry
    // over from one refill to the next.
    auto request = read_request(c.input, 4096);
    if (c.error) {
      ASSERT_FALSE(request) << c.what;
      EXPECT_EQ(request.error().code, *c.error) << c.what;
    } else {
      EXPECT_TRUE(request) << c.what << ": " << (request ? "" : request.error().code);
    }
  }
}

TEST(RequestReader, StreamErrorsEndTheRequest) {
  // The first input breaks off inside a header line, the second one byte short of its body. With a
  // plain end of input the first would be accepted as a finished head; a failing stream must not
  // be taken for that.
  for (const std::string& input : {std::string("GET / x\r\nHost: a"), std::string("GET / x\r\nContent-Length: 3\r\n\r\nab")}) {
    MemoryStream stream(input, 5, /*fail_at_end=*/true);
    RequestReader reader(stream);
    auto head = reader.read_head();
    if (head) {
      EXPECT_FALSE(reader.read_body(head->contentLength)) << input;
    } else {
      EXPECT_EQ(head.error().code, "read_failed") << input;
    }
  }
}

TEST(RequestReader, DiscardReadsTheBodyAway) {
  // The body is many times the size of the buffer, so discard_body has to refill it again and
  // again.
  const std::string input = "POST / x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x') + "next";
  MemoryStream stream(input, 1000);
  RequestReader reader(stream);
  auto head = reader.read_head();
  ASSERT_TRUE(head);
  // The head is 36 bytes, so the body ends at 100036. Reads of 1000 run past that and may take
  // "next" as well, which is why the check below is a lower bound and not an exact count.
  EXPECT_TRUE(reader.discard_body(head->contentLength));
  // Only what the buffer took past the body was read beyond it.
  EXPECT_GE(stream.consumed(), input.size() - 4);
}

TEST(RequestReader, BodyComesStraightFromTheStreamAndNoFurther) {
  const std::string body(300000, 'b');
  // The head is again 36 bytes. With pieces of 1000 the first read brings 964 body bytes along;
  // with the large piece the buffer caps it at 8192, which makes 8156. The 12 bytes of "next
  // request" must stay in the stream both times.
  const std::string input = "POST / x\r\nContent-Length: 300000\r\n\r\n" + body + "next request";
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
    MemoryStream stream(input, chunk);
    RequestReader reader(stream);
    auto head = reader.read_head();
    ASSERT_TRUE(head);
    auto read = reader.read_body(head->contentLength);
    ASSERT_TRUE(read) << read.error().code;
    EXPECT_EQ(*read, body);
    // Past the bytes the header read buffered, nothing beyond the body is
    // taken from the stream.
    EXPECT_EQ(stream.consumed(), input.size() - 12) << chunk;
  }
}

TEST(RequestReader, BodyEndingEarlyIsShortWhetherKeptOrDiscarded) {
  struct Case {
    std::string input;
    std::size_t chunk;
  };
  // The first body stops within a few small reads, the second only after the buffer has been
  // emptied and further reads have succeeded.
  const Case cases[] = {{"POST / x\r\nContent-Length: 10\r\n\r\nabc", 2},
                        {"POST / x\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'b'), 7000}};
  // Generic because read_body and discard_body return different Result types.
  auto code_of = [](const auto& outcome) { return outcome ? std::string("ok") : outcome.error().code; };
  for (const Case& c : cases) {
    for (bool keep : {true, false}) {
      // Each pass needs a stream and reader of its own, since the one before has used up the
      // input.
      MemoryStream stream(c.input, c.chunk);
      RequestReader reader(stream);
      auto head = reader.read_head();
      ASSERT_TRUE(head);
      const std::string code = keep ? code_of(reader.read_body(head->contentLength))
                                    : code_of(reader.discard_body(head->contentLength));
      EXPECT_EQ(code, "short_body") << c.input.size() << (keep ? " kept" : " discarded");
    }
  }
}

TEST(ExpectsContinue, OnlyTheContinueExpectation) {
  struct Case {
    const char* header;  // nullptr: no Expect header
    bool expected;
  };
  // The value is trimmed when the header is read, so the extra spaces do no harm, but it is
  // compared as a whole: a list that merely contains 100-continue does not count.
  const Case cases[] = {{"Expect: 100-continue", true}, {"expect: 100-Continue", true}, {"EXPECT:  100-CONTINUE ", true},
                        {"Expect: 100-continue, foo", false}, {"Expect: 200-ok", false}, {"Expect:", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    std::string input = "POST / x\r\n";
    if (c.header) input += std::string(c.header) + "\r\n";
    MemoryStream stream(input + "\r\n");
    RequestReader reader(stream);
    auto head = reader.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(expects_continue(*head), c.expected) << (c.header ? c.header : "none");
  }
}

}  // namespace
}  // namespace brimvale
