// Request reading and routing on arbitrary bytes. The first input byte
// picks how many bytes each read hands out, so every buffer boundary is
// met; the rest is the connection's input. Beyond not crashing, checks the
// limits the reader promises and that every request gets at most one
// well-formed answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/byte_stream.h"
#include "http/connection.h"
#include "http/helper_state.h"
#include "http/http_reader.h"

namespace {

using namespace brimvale;

// Accepts everything and touches nothing outside the process.
class QuietServices final : public RouteServices {
 public:
  Result<void> begin_operation(bool) override {
    ++open;
    return {};
  }
  void end_operation() override { --open; }
  bool allowed_during_update(std::string_view) override { return false; }
  RpcOutcome dispatch(std::string_view, const JsonValue& params) override { return params; }
  Result<FileRange> open_file_range(std::string_view, std::uint64_t, std::uint64_t) override {
    return fail("path_not_allowed");
  }
  Result<void> write_file_at(std::string_view, std::uint64_t, std::string_view) override { return {}; }
  Result<void> append_file(std::string_view, std::string_view) override { return {}; }
  std::uint64_t now_secs() override { return 1; }
  int open = 0;
};

void check_reader(std::string_view input, std::size_t chunk) {
  MemoryStream stream{std::string(input), chunk};
  RequestReader reader(stream);
  auto head = reader.read_head();
  if (!head) return;
  if (head->headers.size() > kMaxHeaderPairs || head->contentLength > kMaxBodyBytes) std::abort();
  if (head->method.empty()) std::abort();
  // Everything kept of the head came from at most kMaxHeadBytes of it.
  std::size_t kept = head->method.size();
  for (const auto& [name, value] : head->headers) kept += name.size() + value.size();
  if (kept > kMaxHeadBytes) std::abort();
  auto body = reader.read_body(head->contentLength);
  if (body && body->size() != head->contentLength) std::abort();
}

void check_router(std::string_view input, std::size_t chunk) {
  static QuietServices services;
  static HelperState state;
  state.port = 9;
  state.token = std::string(48, 'a');
  state.panelDir = "/nonexistent-panel-dir";
  state.services = &services;
  MemoryStream stream{std::string(input), chunk};
  serve_request(stream, state);
  if (services.open != 0) std::abort();
  const std::string& out = stream.output();
  if (!out.empty() && (!out.starts_with("HTTP/1.1 ") || out.find("\r\n\r\n") == std::string::npos)) std::abort();
  if (stream.writes().size() > 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_reader(input, chunk);
  check_router(input, chunk);
  return 0;
}
