/*
 * Puts files in place for tests and looks at their content and permission bits. A failed write is
 * reported as a non-fatal test failure, so the calling test carries on.
 */
#include "support/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fd.h"

namespace brimvale::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  // The error is dropped because a parent that could not be created makes the open below fail.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    ADD_FAILURE() << "cannot create " << path << ": " << fd.error().code;
    return;
  }
  if (!write_all(fd->get(), bytes)) ADD_FAILURE() << "cannot write " << path;
  // Exactly `mode`, whatever the umask and whatever the file had before.
  if (::fchmod(fd->get(), static_cast<mode_t>(mode)) != 0) ADD_FAILURE() << "cannot chmod " << path;
}

std::string read_whole_file(const std::filesystem::path& path, std::string_view if_missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string(if_missing);
  std::ostringstream out;
  // An empty file inserts nothing and sets failbit on `out`, yet the result is still an empty
  // string, not `if_missing`.
  out << in.rdbuf();
  return out.str();
}

void set_mtime_age(const std::filesystem::path& path, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  // Entry 1 is the modification time; entry 0, the access time, stays at now.
  times[1].tv_sec -= age.count();
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

mode_t mode_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace brimvale::testing
