// The registered source files: paths outside the helper's own directories
// that the panel may still read (GET /file) and decode. Entries come from
// "file.allowSources" and from the clip paths of "resolve.context"; the set
// only grows and lives as long as the process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brimvale {

struct DirLayout;  // platform/dir_layout.h

class AllowedSources {
 public:
  // Registers one path as it stands (it need not exist or be absolute).
  // A path holding a NUL byte can name no file and is not registered.
  void add(std::string_view path);

  // Registers every path under one taking of the lock.
  void add_all(const std::vector<std::string>& paths);

  // Whether `path` equals a registered path, compared component by
  // component: repeated and trailing separators and "." components make no
  // difference; ".." components and letter case do. A path holding a NUL
  // byte equals nothing.
  bool contains(std::string_view path) const;

  // The form two paths share exactly when they are equal in the sense of
  // contains(); exposed for the tests.
  static std::string comparison_key(std::string_view path);

 private:
  // Plain mutex: only set insertions and look-ups run under it, and both
  // leave the set as it was when they fail, so a failed holder leaves
  // nothing half-done behind.
  mutable std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

// The read fence shared by GET /file and "ffmpeg.decode": yes when `path` is
// within workDir, renderDir or exportsDir (lexically, path_within), else when
// it equals a registered source. A path holding a NUL byte is never readable.
bool is_readable_path(const DirLayout& dirs, const AllowedSources& sources, std::string_view path);

}  // namespace brimvale
