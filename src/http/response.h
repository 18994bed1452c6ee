// The one answer writer of the helper, and the two writers on top of it:
// panel files and the RPC reply envelope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "http/byte_stream.h"
#include "platform/result.h"
#include "rpc/rpc_error.h"

namespace brimvale {

struct ExtraHeader {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::string_view kPanelContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// Whether a failure ends its request with no answer at all, the connection
// simply closed: one met under a lock that a failed holder left broken,
// where nothing the helper would say can be trusted.
inline bool ends_unanswered(const Error& error) noexcept { return error.kind == ErrorKind::BrokenLock; }

// The head of an answer (see write_response) for a body of `length` bytes.
std::string response_head(std::string_view status, std::string_view content_type, std::uint64_t length,
                          std::optional<ExtraHeader> extra = std::nullopt);

// Bodies up to this size go out in one write with their head.
inline constexpr std::size_t kOneWriteBodyBytes = 16 * 1024;

// Writes one complete answer: the status line, Content-Type, Content-Length,
// Connection: close, X-Content-Type-Options, Referrer-Policy, Cache-Control,
// the extra header if any, an empty line, then the body. A body of up to
// kOneWriteBodyBytes goes out in the same write as the head; a larger one
// is a second write (the head held back to go with it); write failures are
// ignored.
void write_response(ByteStream& stream, std::string_view status, std::string_view content_type,
                    std::string_view body, std::optional<ExtraHeader> extra = std::nullopt);

// "404 Not Found", text/plain, "not found".
void write_not_found(ByteStream& stream);

// The content type for the extension of the last component of `path`
// (case-sensitive; "application/octet-stream" for any other or none).
std::string_view panel_content_type(const std::filesystem::path& path);

// Answers a GET for the decoded request path `path` with a file of
// `panel_dir` (with the Content-Security-Policy) or with 404. "/" is
// index.html; a path holding ".." anywhere, one that leaves the panel
// directory, or anything but a regular file gets 404.
void serve_panel_file(ByteStream& stream, const std::filesystem::path& panel_dir, std::string_view path);

// The envelope {"ok":true,"result":v} or {"error":c,"ok":false} as a
// "200 OK" application/json answer.
void write_rpc_reply(ByteStream& stream, const RpcOutcome& outcome);

}  // namespace brimvale
