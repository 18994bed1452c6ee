/*
 * Looks a program name up along a list of directories and returns the first acceptable candidate
 * as an absolute path. Both public functions reject unusable names, split PATH into entries and
 * pass them to search, which tests each candidate with a predicate. find_tool adds its fallbacks
 * after PATH and accepts any regular file; find_executable uses a default list when PATH is unset
 * and also wants execute permission.
 */
#include "platform/find_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brimvale {
namespace {

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Empty pieces are kept, because they stand for the current directory: "a::b" gives "a", "" and
// "b", and an empty value gives one empty entry.
std::vector<std::string> split_path_variable(std::string_view value) {
  std::vector<std::string> dirs;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = value.find(':', pos);
    dirs.emplace_back(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return dirs;
    pos = end + 1;
  }
}

// The candidate for `dir` and `name` as an absolute path, or nothing when
// the current directory cannot be found for a relative entry.
std::optional<std::filesystem::path> absolute_candidate(std::string_view dir, std::string_view name) {
  std::filesystem::path base(dir);
  if (dir.empty() || dir.front() != '/') {
    std::error_code ec;
    // This can fail, for instance when the current directory was removed; search then passes over
    // the relative entry and goes on.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    base = dir.empty() ? cwd : cwd / base;
  }
  return base / std::filesystem::path(name);
}

// stat follows links, so a link to a file qualifies and a broken one does not.
bool regular_file_at(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <class Accept>
std::optional<std::filesystem::path> search(const std::vector<std::string>& dirs, std::string_view name,
                                            Accept accept) {
  for (const std::string& dir : dirs) {
    // c_str() would end at the NUL and a different, shorter path would be examined.
    if (dir.find('\0') != std::string::npos) continue;
    auto candidate = absolute_candidate(dir, name);
    if (candidate && accept(*candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               const std::array<std::string_view, 3>& fallbacks,
                                               const EnvLookup& env) {
  if (!usable_name(name)) return std::nullopt;
  std::vector<std::string> dirs;
  if (auto path = env("PATH")) dirs = split_path_variable(*path);
  for (std::string_view f : fallbacks) dirs.emplace_back(f);
  return search(dirs, name, regular_file_at);
}

std::optional<std::filesystem::path> find_executable(std::string_view name, const EnvLookup& env) {
  if (!usable_name(name)) return std::nullopt;
  auto path = env("PATH");
  std::vector<std::string> dirs = split_path_variable(path ? *path : "/bin:/usr/bin");
  // The regular-file test matters here because directories commonly carry execute bits too.
  return search(dirs, name, [](const std::filesystem::path& p) {
    return regular_file_at(p) && ::access(p.c_str(), X_OK) == 0;
  });
}

}  // namespace brimvale
