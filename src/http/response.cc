/*
 * Builds HTTP/1.1 answers and sends them through a ByteStream. Both the files of a panel directory
 * and the RPC envelope end in write_response, which gets its head from head_with_room, as
 * response_head does for callers that send the body themselves. A path is checked as text before
 * the file system is asked about it, and every refusal gives the same 404. No state is kept
 * between calls.
 */
#include "http/response.h"

#include <sys/stat.h>

#include <charconv>
#include <string>

#include "json/json_text.h"
#include "json/json_value.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace brimvale {

namespace {

// The head, in a string with room for `room` more bytes after it.
std::string head_with_room(std::string_view status, std::string_view content_type, std::uint64_t length,
                           std::optional<ExtraHeader> extra, std::size_t room) {
  std::string head;
  // The fixed text, with a 20-digit length and an extra header's separators, takes 178 bytes, so
  // 192 covers it and appending a body of `room` bytes doesn't reallocate.
  head.reserve(192 + status.size() + content_type.size() +
               (extra ? extra->name.size() + extra->value.size() : 0) + room);
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  // The largest 64-bit length has 20 digits, so the conversion can't run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  (void)ec;
  head.append("Content-Length: ").append(digits, end).append("\r\n");
  head.append(
      "Connection: close\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\n");
  if (extra) head.append(extra->name).append(": ").append(extra->value).append("\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

std::string response_head(std::string_view status, std::string_view content_type, std::uint64_t length,
                          std::optional<ExtraHeader> extra) {
  return head_with_room(status, content_type, length, extra, 0);
}

void write_response(ByteStream& stream, std::string_view status, std::string_view content_type,
                    std::string_view body, std::optional<ExtraHeader> extra) {
  const bool one_write = body.size() <= kOneWriteBodyBytes;
  // A larger body is never copied into the head, so no room is reserved for it: 16384 bytes still
  // share the head's string, 16385 don't.
  std::string head = head_with_room(status, content_type, body.size(), extra, one_write ? body.size() : 0);
  if (one_write) {
    head.append(body);
    (void)stream.write_all(head);
    return;
  }
  // The body is written even when the head could not be.
  (void)stream.write_all(head, true);
  (void)stream.write_all(body);
}

void write_not_found(ByteStream& stream) { write_response(stream, "404 Not Found", "text/plain", "not found"); }

std::string_view panel_content_type(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::size_t slash = text.rfind('/');
  // Cutting at the last slash keeps a dot in a directory name from counting: "v1.js/readme" has no
  // extension.
  std::string_view name = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A leading dot alone starts a hidden name, not an extension, so ".css" gets the default type
  // while "a.min.css" is read as "css".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

void serve_panel_file(ByteStream& stream, const std::filesystem::path& panel_dir, std::string_view path) {
  // Leading slashes must go before the join below, because appending an absolute path would
  // replace panel_dir altogether.
  std::string_view relative = path;
  if (path == "/") {
    relative = "index.html";
  } else {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  }
  if (relative.find("..") != std::string_view::npos) return write_not_found(stream);
  std::filesystem::path full = panel_dir / std::filesystem::path(std::string(relative));
  // Also refuses a NUL byte, where the system would stop reading the name.
  // The empty panel directory is the current directory.
  std::string_view root = panel_dir.empty() ? std::string_view(".") : std::string_view(panel_dir.native());
  if (!path_within(std::string_view(full.native()), root)) return write_not_found(stream);
  struct stat st {};
  // Directories stop here, including the panel directory itself, which a path of slashes such as
  // "//" leads to.
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return write_not_found(stream);
  auto bytes = read_file_bytes(full);
  if (!bytes) return write_not_found(stream);
  // Content-Length comes from the bytes actually read, not from st_size, so it stays right if the
  // file changes size after the stat.
  write_response(stream, "200 OK", panel_content_type(full), *bytes,
                 ExtraHeader{"Content-Security-Policy", kPanelContentSecurityPolicy});
}

void write_rpc_reply(ByteStream& stream, const RpcOutcome& outcome) {
  std::vector<JsonValue::Member> members;
  if (outcome) {
    members.emplace_back("ok", JsonValue(true));
    members.emplace_back("result", *outcome);
  } else {
    // A failed call is still sent as 200, so clients must look at "ok"; of the error, only its
    // code goes out.
    members.emplace_back("ok", JsonValue(false));
    members.emplace_back("error", JsonValue(outcome.error().code));
  }
  write_response(stream, "200 OK", "application/json", to_json_text(object_from_pairs(std::move(members))));
}

}  // namespace brimvale
