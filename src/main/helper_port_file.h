// helper.json in the work folder: where this account's helper listens, for
// the script inside Resolve and for a second start of the helper, which
// otherwise know only the default port range (a helper on a port the system
// chose, because other programs hold the whole range, is found only here).
// The file holds {"pid":N,"port":N}, is the owner's alone (0600, in the
// private work folder), appears whole through a rename once the helper
// listens and goes when the helper ends by itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace brimvale {

struct DirLayout;

inline constexpr char kPortFileName[] = "helper.json";

// workDir/helper.json.
std::filesystem::path port_file_path(const DirLayout& dirs);

struct PortFileEntry {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// The text written: {"pid":N,"port":N}.
std::string port_file_text(PortFileEntry entry);

// What `text` records: nothing unless it is a JSON object whose "pid" is a
// whole number from 1 up and whose "port" one from 1 to 65535.
std::optional<PortFileEntry> parse_port_file(std::string_view text);

// Writes `entry` to a temporary file beside `path` (mode 0600), then
// renames it onto `path`. On failure the temporary file is removed and the
// file at `path` is left as it was.
Result<void> write_port_file(const std::filesystem::path& path, PortFileEntry entry);

// The entry of the file at `path` when it is a regular file (not a link)
// of this account, without group or other access, of at most 4 KiB. Never
// blocks on a FIFO put in its place.
std::optional<PortFileEntry> read_port_file(const std::filesystem::path& path);

// Removes the file at `path` when it still names `pid` (another helper, one
// started on a fixed port, may have written its own since).
void remove_port_file(const std::filesystem::path& path, pid_t pid);

}  // namespace brimvale
