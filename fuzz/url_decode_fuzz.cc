// url_decode on arbitrary bytes: the result is always valid UTF-8, never
// more than three bytes per input byte (one U+FFFD per bad byte), and text
// without "%" or "+" that is valid UTF-8 comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_reader.h"
#include "json/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string decoded = brimvale::url_decode(input);
  if (!brimvale::is_valid_utf8(decoded)) std::abort();
  if (decoded.size() > 3 * input.size()) std::abort();
  const bool plain = input.find_first_of("%+") == std::string_view::npos;
  if (plain && brimvale::is_valid_utf8(input) && decoded != input) std::abort();
  // Percent-encoding every byte decodes back to the input (made valid).
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : input) {
    encoded.push_back('%');
    encoded.push_back(kHex[c >> 4]);
    encoded.push_back(kHex[c & 15]);
  }
  if (brimvale::url_decode(encoded) != brimvale::decode_utf8_lossy(input)) std::abort();
  return 0;
}
