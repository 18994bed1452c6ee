#include "main/startup_messages.h"

#include <cstdio>

#include "main/startup.h"
#include "platform/ascii.h"

namespace brimvale {

std::string serving_line(std::uint16_t port) { return "Brimvale helper: serving " + panel_url(port) + "\n"; }

std::string already_running_line(std::uint16_t port) {
  return "Brimvale helper: already running on " + panel_url(port) + "\n";
}

std::string port_setting_warning(std::string_view value) {
  return "Brimvale helper: ignoring BRIMVALE_HELPER_PORT=" + quoted_for_message(value) +
         " (not a port number); using the default range\n";
}

std::string missing_panel_warning(const std::vector<std::filesystem::path>& looked) {
  std::string line = "Brimvale helper: no panel found (looked in ";
  for (std::size_t i = 0; i < looked.size(); ++i) {
    if (i != 0) line += ", ";
    line += quoted_for_message(looked[i].native());
  }
  line += ")\n";
  return line;
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

void print_message(std::string_view line) noexcept {
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace brimvale
