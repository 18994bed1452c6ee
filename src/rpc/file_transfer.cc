/*
 * Moves bytes between files and the HTTP routes, with a path check ahead of every open. Reading
 * has two steps: open_file_range fixes the exact byte count, then send_file_range or
 * read_file_range delivers that many bytes or fails. Whether the range's descriptor is valid tells
 * the second step where the bytes are, in the open file or already in memory. The two writing
 * functions share one way of opening and differ in how they position.
 */
#include "rpc/file_transfer.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/dir_layout.h"
#include "platform/paths.h"
#include "rpc/allowed_sources.h"

namespace brimvale {
namespace {

// off_t is signed, so offsets are compared with this before the cast; a larger one would turn
// negative.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Opens for the writing routes: never creates, never truncates. O_NONBLOCK
// keeps a FIFO without a reader from holding the connection thread; it
// changes nothing for regular files.
Result<UniqueFd> open_for_writing(std::string_view path, int extra_flags) {
  auto fd = open_fd(std::string(path), O_WRONLY | O_NONBLOCK | extra_flags);
  if (!fd) return fail("file_missing");
  return std::move(*fd);
}

}  // namespace

Result<FileRange> open_file_range(const DirLayout& dirs, const AllowedSources& sources,
                                  std::string_view path, std::uint64_t offset,
                                  std::uint64_t length) {
  if (!is_readable_path(dirs, sources, path)) return fail("path_not_allowed");
  // O_NONBLOCK: a registered FIFO must not block the open (or the read).
  auto opened = open_fd(std::string(path), O_RDONLY | O_NONBLOCK);
  if (!opened) return fail("file_missing");

  FileRange range;
  range.fd = std::move(*opened);
  struct stat st {};
  const bool have_stat = ::fstat(range.fd.get(), &st) == 0;
  // A failed fstat counts as size 0, which gives an empty range instead of an error.
  const std::uint64_t size = have_stat && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (offset > kMaxOffset) return fail("file_read");
  range.offset = offset;
  // For a size of 10, offset 8 and length 100 give min(2, 100, 64 MiB) = 2. The comparison comes
  // before the subtraction because 10 - 11 would wrap round to a huge unsigned number.
  range.count = std::min({offset < size ? size - offset : 0, length, kMaxReadRange});

  if (have_stat && S_ISREG(st.st_mode)) return range;

  // Not a regular file: read now, so that a failure is still an answer.
  if (range.count > 0) {
    auto bytes = pread_full(range.fd.get(), static_cast<off_t>(offset), range.count);
    if (!bytes || bytes->size() != range.count) return fail("file_read");
    range.bytes = std::move(*bytes);
  }
  // The empty descriptor is the signal to both consumers that the answer is in bytes, even when
  // bytes is empty.
  range.fd.reset();
  return range;
}

Result<void> send_file_range(int out, const FileRange& range) {
  if (!range.fd.valid()) {
    if (!write_all(out, range.bytes)) return fail("write_failed");
    return {};
  }
  off_t position = static_cast<off_t>(range.offset);
  std::uint64_t left = range.count;
  while (left > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    // sendfile advances position itself and may send less than asked, so only left has to be
    // updated here.
    const ssize_t sent = ::sendfile(out, range.fd.get(), &position, chunk);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // EAGAIN from a socket with a send timeout is a failure of the peer.
      return fail("write_failed");
    }
    // End of file with bytes still owed: the file is shorter than when its range was opened.
    if (sent == 0) return fail("file_read");
    left -= static_cast<std::uint64_t>(sent);
  }
  return {};
}

Result<std::string> read_file_range(const DirLayout& dirs, const AllowedSources& sources,
                                    std::string_view path, std::uint64_t offset,
                                    std::uint64_t length) {
  BRIMVALE_ASSIGN_OR_RETURN(FileRange range, open_file_range(dirs, sources, path, offset, length));
  if (!range.fd.valid()) return std::move(range.bytes);
  if (range.count == 0) return std::string();
  auto bytes = pread_full(range.fd.get(), static_cast<off_t>(range.offset), range.count);
  // A short read means the file shrank after the count was fixed.
  if (!bytes || bytes->size() != range.count) return fail("file_read");
  return std::move(*bytes);
}

Result<void> write_file_at(const DirLayout& dirs, std::string_view path, std::uint64_t offset,
                           std::string_view bytes) {
  if (!path_within(path, dirs.workDir.native())) return fail("path_not_allowed");
  BRIMVALE_ASSIGN_OR_RETURN(UniqueFd fd, open_for_writing(path, 0));
  if (offset > kMaxOffset || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail("file_write");
  }
  if (!write_all(fd.get(), bytes)) return fail("file_write");
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // couldn't pass that on.
  if (!fd.close()) return fail("file_write");
  return {};
}

Result<void> append_file(const DirLayout& dirs, std::string_view path, std::string_view bytes) {
  if (!path_within(path, dirs.workDir.native())) return fail("path_not_allowed");
  // With O_APPEND the kernel moves to the current end at each write, so there is no seek that
  // another writer could overtake.
  BRIMVALE_ASSIGN_OR_RETURN(UniqueFd fd, open_for_writing(path, O_APPEND));
  if (!write_all(fd.get(), bytes)) return fail("file_write");
  if (!fd.close()) return fail("file_write");
  return {};
}

}  // namespace brimvale
