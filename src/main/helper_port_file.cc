/*
 * Writes, reads and removes the small JSON file that records a helper's pid and port. Reading
 * opens the file first, checks the open descriptor and then parses the text, and removal goes
 * through the same reading to compare the pid. Reading and parsing give an empty optional on
 * failure, without a cause.
 */
#include "main/helper_port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "json/json_text.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"
#include "rpc/replace_file.h"

namespace brimvale {
namespace {

constexpr mode_t kPortFileMode = 0600;
constexpr off_t kMaxPortFileSize = 4096;

// A whole number in [low, high], or nothing.
std::optional<double> whole_number(const JsonValue& value, double low, double high) {
  const std::optional<double> n = value.as_number();
  // 4242.5 fails the trunc comparison, and so does NaN, which equals nothing. The bounds keep the
  // casts in parse_port_file within their types.
  if (!n || std::trunc(*n) != *n || *n < low || *n > high) return std::nullopt;
  return n;
}

}  // namespace

std::filesystem::path port_file_path(const DirLayout& dirs) { return dirs.workDir / kPortFileName; }

std::string port_file_text(PortFileEntry entry) {
  return "{\"pid\":" + std::to_string(entry.pid) + ",\"port\":" + std::to_string(entry.port) + "}";
}

std::optional<PortFileEntry> parse_port_file(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto pid = whole_number(value->get("pid"), 1, 2147483647.0);
  const auto port = whole_number(value->get("port"), 1, 65535);
  if (!pid || !port) return std::nullopt;
  return PortFileEntry{static_cast<pid_t>(*pid), static_cast<std::uint16_t>(*port)};
}

Result<void> write_port_file(const std::filesystem::path& path, PortFileEntry entry) {
  // A fresh temporary name each time: two helpers starting at once do not
  // write into each other's file.
  return replace_file(path, port_file_text(entry),
                      {.temporaryPrefix = ".helper-", .mode = kPortFileMode, .exactMode = true, .durable = false});
}

std::optional<PortFileEntry> read_port_file(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > kMaxPortFileSize) {
    return std::nullopt;
  }
  // Asks for one byte more than allowed: a file that grew after fstat returns 4097 bytes and is
  // refused, not cut short.
  auto got = pread_full(fd->get(), 0, static_cast<std::size_t>(kMaxPortFileSize) + 1);
  if (!got || got->size() > static_cast<std::size_t>(kMaxPortFileSize)) return std::nullopt;
  return parse_port_file(*got);
}

void remove_port_file(const std::filesystem::path& path, pid_t pid) {
  const std::optional<PortFileEntry> entry = read_port_file(path);
  // A file that read_port_file refuses is left in place.
  if (entry && entry->pid == pid) (void)::unlink(path.c_str());
}

}  // namespace brimvale
