// The header lines and form bodies "http.request" builds for curl from the
// panel's "headers" and "form" objects. The input is a JSON text when it
// parses as one; otherwise its lines, split at the first tab into a name
// and a value, make an object of raw bytes. No header line may carry a
// line break or NUL into curl's header input, no name may start with "@",
// and a form body holds only encoded bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_text.h"
#include "json/json_value.h"
#include "rpc/http_request.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

brimvale::JsonValue object_from_lines(std::string_view input) {
  brimvale::JsonValue object = brimvale::JsonValue::object();
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    std::size_t tab = line.find('\t');
    std::string_view name = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      object.insert(std::string(name), brimvale::JsonValue(1.0));
    } else {
      object.insert(std::string(name), brimvale::JsonValue(line.substr(tab + 1)));
    }
  }
  return object;
}

bool form_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~%=&").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = brimvale::parse_json(input);
  brimvale::JsonValue value = parsed ? std::move(*parsed) : object_from_lines(input);

  std::vector<std::string> args = brimvale::header_args(value);
  check(args.size() % 2 == 0);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    check(args[i] == "-H");
    const std::string& line = args[i + 1];
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    check(!line.empty() && line.front() != '@');
    std::size_t colon = line.find(": ");
    check(colon != std::string::npos && line.substr(0, colon).find(':') == std::string::npos);
  }
  std::string form = brimvale::form_body(value);
  for (unsigned char c : form) check(form_byte(c));
  if (!value.is_object()) check(form.empty() && args.empty());
  return 0;
}
