// A private scratch home for the tests of the file, settings and secret
// methods: the records those methods reach (see RpcRecords) and small file
// helpers. Header-only so it stays out of the library.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/json_text.h"
#include "rpc/rpc_error.h"
#include "support/rpc_records.h"

namespace brimvale::testing {

class FilesTestEnv : public RpcRecords {
 public:
  FilesTestEnv() : RpcRecords(47999) {}

  const std::filesystem::path& base() const { return scratch().path(); }
};

// Writes `bytes` to `path`, creating its parents.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// An RPC outcome as compact JSON text, or "error " and its code.
inline std::string text_of(const RpcOutcome& outcome) {
  return outcome ? to_json_text(*outcome) : "error " + outcome.error().code;
}

// The whole content of `path`, or "<missing>".
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tiny tmpfs mounted at `dir` for as long as the object lives, so a test
// can fill a file system. Mounting needs root; mounted() says whether it
// worked.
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

  // Writes zeros to `filler` until the file system is full.
  void fill(const std::filesystem::path& filler) const {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

inline mode_t mode_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace brimvale::testing
