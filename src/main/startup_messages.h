// The lines the helper prints on standard error as it starts: at most a
// warning about the port setting, one about the panel, then the line that
// says where it serves, or where the helper already running serves.
// Nothing else is printed while it serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// "Brimvale helper: serving http://127.0.0.1:PORT/open\n".
std::string serving_line(std::uint16_t port);

// "Brimvale helper: already running on http://127.0.0.1:PORT/open\n".
std::string already_running_line(std::uint16_t port);

// For a BRIMVALE_HELPER_PORT that is set but not a port number:
// "Brimvale helper: ignoring BRIMVALE_HELPER_PORT=\"VALUE\" (not a port
// number); using the default range\n".
std::string port_setting_warning(std::string_view value);

// For a panel directory without index.html: "Brimvale helper: no panel
// found (looked in \"A\", \"B\")\n", the places in the order tried.
std::string missing_panel_warning(const std::vector<std::filesystem::path>& looked);

// `text` in double quotes, on one line: a quote, a backslash and every
// control byte are written as \xNN; other bytes stay as they are.
std::string quoted_for_message(std::string_view text);

// Writes `line` to standard error at once.
void print_message(std::string_view line) noexcept;

}  // namespace brimvale
