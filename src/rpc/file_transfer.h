// The file operations behind the plain HTTP routes: GET /file reads a byte
// range, POST /file/write writes bytes at an offset, POST /file/append adds
// bytes at the end. Each keeps its own fence:
//   reading   within workDir, renderDir or exportsDir, or a registered source
//   writing   within workDir
// The writing routes never create a file ("file.create" does that).
//
// Failure codes (sent by the router as plain text with 400):
//   "path_not_allowed"  the path is outside the operation's fence
//   "file_missing"      the file could not be opened (absent, unreadable,
//                       or a directory for writing)
//   "file_read"         positioning or reading failed, or the file ended
//                       before its size said
//   "file_write"        positioning or writing failed
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace brimvale {

struct DirLayout;
class AllowedSources;

// The most one GET /file answers with.
inline constexpr std::uint64_t kMaxReadRange = 67108864;  // 64 MiB

// A byte range ready to be sent. For a regular file it stays in the open
// file (`fd` valid, `bytes` empty) so it can go out with sendfile(2) without
// passing through a buffer; for anything else (a directory, a device) the
// bytes were already read into `bytes` and `fd` is empty.
struct FileRange {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;  // exact number of bytes the answer holds
  std::string bytes;
};

// Opens the range of `path` from `offset`: count is the smallest of the
// bytes after offset (0 when offset is at or past the end), `length` and
// kMaxReadRange. Failures as listed above; "file_read" only for an offset
// the system cannot position at, or a non-regular file that fails to read.
Result<FileRange> open_file_range(const DirLayout& dirs, const AllowedSources& sources,
                                  std::string_view path, std::uint64_t offset,
                                  std::uint64_t length);

// Sends a range opened above to `out` (a socket or any descriptor): with
// sendfile(2) from the file, or the read bytes. "file_read" when the file
// came to an end before `count` bytes (it shrank since it was opened; the
// caller has promised the length already and must close the connection),
// "write_failed" when `out` failed.
Result<void> send_file_range(int out, const FileRange& range);

// The range as bytes in one buffer of exactly its count (the same rules as
// open_file_range; a file that shrank in between gives "file_read").
Result<std::string> read_file_range(const DirLayout& dirs, const AllowedSources& sources,
                                    std::string_view path, std::uint64_t offset,
                                    std::uint64_t length);

// Writes `bytes` at `offset` of the existing file `path` (within workDir),
// neither creating nor truncating it; an offset past the end leaves a gap of
// zeros, bytes after the written range stay.
Result<void> write_file_at(const DirLayout& dirs, std::string_view path, std::uint64_t offset,
                           std::string_view bytes);

// Adds `bytes` at the end of the existing file `path` (within workDir),
// whatever other writers do meanwhile (O_APPEND).
Result<void> append_file(const DirLayout& dirs, std::string_view path, std::string_view bytes);

}  // namespace brimvale
