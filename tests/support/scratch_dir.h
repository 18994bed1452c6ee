// A private temporary directory for one test, removed with everything in it
// when the test ends. Created under TMPDIR (or /tmp) with a unique name, so
// tests running in parallel never share one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` (relative to the directory, parents created)
  // with permission bits `mode`, and returns its path.
  std::filesystem::path write_file(std::string_view name, std::string_view content, unsigned mode = 0644) const;

 private:
  std::filesystem::path path_;
};

}  // namespace brimvale::testing
