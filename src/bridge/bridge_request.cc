#include "bridge/bridge_request.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "json/json_text.h"
#include "platform/clock.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"

namespace brimvale {

namespace {

bool is_token_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::unexpected<Error> write_failure(int err) {
  return fail("bridge_write: " + std::string(std::strerror(err)));
}

// Writes the whole text to a fresh or truncated `path`; 0 or an errno value.
int write_whole_file(const std::filesystem::path& path, std::string_view text) {
  Result<UniqueFd> fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return errno;
  if (!write_all(fd->get(), text)) return errno;
  if (!fd->close()) return errno;
  return 0;
}

}  // namespace

bool is_bridge_token(std::string_view text) noexcept {
  if (text.empty() || text.size() > 127) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::size_t long_bracket_level(std::string_view text) {
  // One pass: note the level of every closing bracket "]=...=]" in the
  // text, then take the smallest level >= 1 that never occurs.
  std::vector<bool> used;
  for (std::size_t i = text.find(']'); i != std::string_view::npos; i = text.find(']', i + 1)) {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] == '=') ++j;
    // A run of "=" that ends the text would be closed by the bracket that
    // follows it, so it counts as used too.
    if (j == text.size() || text[j] == ']') {
      const std::size_t level = j - i - 1;
      if (level >= used.size()) used.resize(level + 1, false);
      used[level] = true;
    }
  }
  std::size_t level = 1;
  while (level < used.size() && used[level]) ++level;
  return level;
}

std::string long_bracket_string(std::string_view text) {
  const std::string equals(long_bracket_level(text), '=');
  std::string out;
  out.reserve(text.size() + 2 * equals.size() + 4);
  out += '[';
  out += equals;
  out += '[';
  out += text;
  out += ']';
  out += equals;
  out += ']';
  return out;
}

std::string bridge_request_text(std::string_view id, std::string_view session, std::uint64_t time,
                                std::string_view op, const JsonValue& params) {
  std::string out = "return { id = \"";
  out += id;
  out += "\", session = \"";
  out += session;
  out += "\", time = ";
  out += std::to_string(time);
  out += ", op = \"";
  out += op;
  out += "\", json = ";
  out += long_bracket_string(to_json_text(params));
  out += " }\n";
  return out;
}

Result<void> write_bridge_request(const std::filesystem::path& bridge_dir, std::string_view id,
                                  std::string_view session, std::string_view op,
                                  const JsonValue& params) {
  if (!is_bridge_token(id) || !is_bridge_token(session) || !is_bridge_token(op)) {
    return fail("bad_request");
  }
  ensure_dir(bridge_dir);
  const std::string text = bridge_request_text(id, session, unix_now_secs(), op, params);
  const std::filesystem::path tmp = bridge_dir / "request.lua.tmp";
  const std::filesystem::path target = bridge_dir / "request.lua";
  if (const int err = write_whole_file(tmp, text); err != 0) return write_failure(err);
  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  // Something that cannot be replaced (an empty directory, say) stands in
  // the way: clear it and try once more.
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  return write_failure(errno);
}

}  // namespace brimvale
