/*
 * Makes a uniquely named directory with mkdtemp and deletes its tree in the destructor. Failures
 * are recorded as gtest failures, and an empty path_ marks a directory that was never made.
 */
#include "support/scratch_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

namespace brimvale::testing {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/brimvale-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Give back permissions a test may have taken away, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory on the next increment, so its mode must be back before then.
    // is_directory follows links; without the is_symlink test, chmod would change a link's target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write_file(std::string_view name, std::string_view content,
                                             unsigned mode) const {
  std::filesystem::path p = path_ / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // The chmod below sets the final mode because open filters its own through the umask: 0666 under
  // umask 022 would become 0644.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << p;
    return p;
  }
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ADD_FAILURE() << "short write to " << p;
  }
  ::close(fd);
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

}  // namespace brimvale::testing
