// The start-up steps of the helper that touch the system: the port setting,
// the single-instance probe, the listener, the panel directory and the
// removal of stale temporary files.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace brimvale {

inline constexpr std::uint16_t kFirstDefaultPort = 47821;
inline constexpr std::uint16_t kLastDefaultPort = 47830;
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{150};
inline constexpr std::chrono::milliseconds kProbeReadTimeout{500};
inline constexpr int kListenBacklog = 128;
inline constexpr std::int64_t kStaleFileAgeSecs = 86400;

// The value of the port setting when it is an unsigned 16-bit decimal
// number: an optional "+", then digits only, at most 65535.
std::optional<std::uint16_t> parse_port_setting(std::string_view text) noexcept;

// Whether a helper answers on 127.0.0.1:`port`: connects within
// `connect_timeout`; the listening socket must belong to this account;
// then sends GET /ping and reads until the peer closes, a read takes longer
// than `read_timeout` or 64 KiB have arrived; the answer must be valid
// UTF-8 and contain "brimvale-resolve-helper".
bool helper_answers_on(std::uint16_t port, std::chrono::milliseconds connect_timeout = kProbeConnectTimeout,
                       std::chrono::milliseconds read_timeout = kProbeReadTimeout);

// A close-on-exec IPv4 listener on 127.0.0.1:`port` with address reuse and
// the backlog of 128. Fails with "bind_failed" (or "socket_failed").
Result<UniqueFd> bind_listener(std::uint16_t port);

// The port a bound socket has, if it can be read back.
std::optional<std::uint16_t> bound_port(int fd) noexcept;

// "http://127.0.0.1:" + port + "/open": the panel's address, no token.
std::string panel_url(std::uint16_t port);

struct PanelSearch {
  std::filesystem::path dir;                // what the helper serves
  bool found = false;                       // dir/index.html is a regular file
  std::vector<std::filesystem::path> looked;  // the places tried, in order
};

// The panel directory: the setting as given when present (looked: the
// setting); otherwise the first of exe_dir/../Resources/panel,
// exe_dir/panel and exe_dir/../share/brimvale-resolve/panel whose
// index.html is a regular file; otherwise exe_dir/panel (looked: the three,
// found false).
PanelSearch find_panel_dir(const std::optional<std::string>& setting, const std::filesystem::path& exe_dir);

// The directory holding the running executable, or the empty path.
std::filesystem::path executable_dir();

// Removes, as files, the entries of `dir` whose own modification time
// (links not followed) is earlier than `cutoff`. Directories stay, every
// error is ignored, subdirectories are not entered.
void remove_stale_files(const std::filesystem::path& dir, timespec cutoff);

// The wall-clock time kStaleFileAgeSecs ago.
timespec stale_file_cutoff();

// Raises the soft limit of open files to the hard limit.
void raise_open_file_limit() noexcept;

// Descriptors the process's descriptor table is made room for at start-up.
inline constexpr int kReservedDescriptors = 2048;

// Grows the descriptor table to hold `count` descriptors (or as many as the
// limit allows) by taking one high descriptor and closing it; the table
// never shrinks. Call it before any thread exists: while the table is
// shared by threads, the kernel waits for a grace period each time it grows
// it, which stalls accepting in the middle of a burst of connections.
void reserve_descriptor_table(int count) noexcept;

}  // namespace brimvale
