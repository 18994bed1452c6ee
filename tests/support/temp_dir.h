// A private temporary directory for one test, removed with everything in
// it when the object is destroyed. Created under TMPDIR (or /tmp) with a
// unique name, so tests running in parallel never share one.
//
//   brimvale::testing::TempDir home;          // e.g. /tmp/brimvale-test-XXXXXX
//   home.path() / "Documents"                 // std::filesystem::path
//   home / "Documents"                        // the same
//   home.write_file("a/b.txt", "bytes");      // creates parents, returns the path
//   home.read_file("a/b.txt")                 // whole file, "" when missing
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_files.h"

namespace brimvale::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `bytes` to path()/relative (parents created) with permission
  // bits `mode`; returns the path.
  std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view bytes,
                                   unsigned mode = 0644) const;
  // The whole file path()/relative (or an absolute path), "" when unreadable.
  std::string read_file(const std::filesystem::path& relative) const;
  // Creates path()/relative with its parents; returns the path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 that was free a moment ago (bound with port 0 and
// closed again).
unsigned short free_port();

}  // namespace brimvale::testing
