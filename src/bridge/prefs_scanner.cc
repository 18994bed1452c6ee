#include "bridge/prefs_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "json/utf8.h"
#include "platform/ascii.h"
#include "platform/fd.h"

namespace brimvale {

namespace {

constexpr std::string_view kBlockOpening = "Brimvale = {";


}  // namespace

std::optional<std::string_view> find_prefs_block(std::string_view text) {
  const std::size_t open = text.find(kBlockOpening);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kBlockOpening.size();
  std::size_t depth = 1;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      continue;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return text.substr(start, i - start);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> prefs_string_value(std::string_view block, std::string_view key) {
  std::string needle(key);
  needle += " = \"";
  const std::size_t at = block.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t end = block.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return block.substr(start, end - start);
}

std::optional<std::string> decode_hex_text(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]);
    const int lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

Result<std::string> read_prefs_file(const std::filesystem::path& path) {
  BRIMVALE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("read_failed");
  if (!S_ISREG(st.st_mode)) return fail("not_regular");
  return read_all(fd.get());
}

FileTime file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace brimvale
