// The request reader over bytes in memory, as a hostile client would send
// them: the first input byte picks the size of the reads the stream hands
// out (so every buffer boundary gets crossed), the rest is the connection.
// Beyond not crashing, checks the limits the reader promises and routes
// what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/utf8.h"
#include "main/byte_stream.h"
#include "main/connection.h"
#include "main/helper_state.h"
#include "main/http_request.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimvale;
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t input_size = input.size();
  MemoryStream stream(std::move(input), chunk, data[0] >= 128);
  RequestReader reader(stream);

  auto head = reader.read_head();
  if (!head) return 0;
  check(head->headers.size() <= kMaxHeaderPairs);
  check(head->contentLength <= kMaxBodyBytes);
  check(!head->method.empty());
  check(is_valid_utf8(head->path));
  for (const auto& [key, value] : head->query) check(is_valid_utf8(key) && is_valid_utf8(value));
  for (const auto& [name, value] : head->headers) {
    check(trim_white_space(name) == name && trim_white_space(value) == value);
  }

  HelperState state;
  state.port = 47821;
  state.token = std::string(48, 'a');
  const Route route = choose_route(*head, state);
  if (route_keeps_body(route)) {
    auto body = reader.read_body(head->contentLength);
    // The body is never larger than what was sent.
    if (body) check(body->size() == head->contentLength && body->size() <= input_size);
  } else {
    (void)reader.discard_body(head->contentLength);
  }
  check(stream.consumed() <= input_size);
  return 0;
}
