// A tiny tmpfs mounted at a directory for as long as the object lives, so a
// test can fill a file system. Mounting needs root (and is meant to run in
// a private mount namespace); mounted() says whether it worked, and tests
// skip when it did not.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd.h"

namespace brimvale::testing {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

  // Writes zeros to `filler` until the file system is full; false when the
  // file cannot be created.
  bool fill(const std::filesystem::path& filler) const {
    auto fd = open_fd(filler, O_WRONLY | O_CREAT, 0600);
    if (!fd) return false;
    const std::string block(4096, '\0');
    while (::write(fd->get(), block.data(), block.size()) > 0) {
    }
    while (::write(fd->get(), block.data(), 1) > 0) {
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace brimvale::testing
