// Reading the helper's block out of Fusion's preference file. Fusion saves
// its preference store as a Lua table literal; the script inside Resolve
// keeps a block there, `Brimvale = { Session = "<hex>", Response = "<id>:<hex>" }`,
// possibly nested under other blocks. These scanners find that block and
// its string values without parsing the whole file.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brimvale {

// The text between the first "Brimvale = {" and its matching closing brace
// (both excluded). Braces inside double-quoted strings do not count; a
// double quote always toggles the string state (Fusion's strings carry no
// quote the block's own values need). Nothing when the opening text is
// missing or the text ends before the block is closed.
std::optional<std::string_view> find_prefs_block(std::string_view text);

// The text between `key = "` (its first occurrence anywhere in `block`) and
// the next double quote. Nothing when either is missing.
std::optional<std::string_view> prefs_string_value(std::string_view block, std::string_view key);

// Decodes hexadecimal text (two digits per byte, either letter case, no
// separators) whose bytes must be valid UTF-8. Nothing for an odd length, a
// character that is not a hex digit, or bytes that are not UTF-8. The empty
// text decodes to the empty text.
std::optional<std::string> decode_hex_text(std::string_view hex);

// The whole text of a preference file, read only when it is a regular file
// (links followed, as profiles may be linked). Opened without blocking, so
// a FIFO or device put in its place fails at once ("not_regular") instead
// of holding the caller, and with it the bridge lock, in open or read.
Result<std::string> read_prefs_file(const std::filesystem::path& path);

// A modification time to the nanosecond.
struct FileTime {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The modification time of `path` (links followed), or (0, 0) when the file
// cannot be examined.
FileTime file_modified_time(const std::filesystem::path& path);

}  // namespace brimvale
