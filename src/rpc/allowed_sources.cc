/*
 * Decides which paths may be read: those inside three fixed directories, and those added one by
 * one to a mutex-guarded set. Additions and lookups pass through the same key function, so
 * different spellings of a path meet in one entry.
 */
#include "rpc/allowed_sources.h"

#include "platform/dir_layout.h"
#include "platform/paths.h"

namespace brimvale {

// "/a//./b/" becomes "/a/b". A ".." is kept as written, so "/a/../b" and "/b" have different keys.
std::string AllowedSources::comparison_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  if (path.starts_with('/')) key.push_back('/');
  bool first = true;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (!first) key.push_back('/');
    key.append(part);
    first = false;
  }
  return key;
}

void AllowedSources::add(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return;
  std::string key = comparison_key(path);
  // The key is built before locking, which keeps the critical section to the insertion.
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.insert(std::move(key));
}

void AllowedSources::add_all(const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const std::string& path : paths) {
    if (path.find('\0') == std::string::npos) keys.push_back(comparison_key(path));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string& key : keys) keys_.insert(std::move(key));
}

bool AllowedSources::contains(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return false;
  std::string key = comparison_key(path);
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.contains(key);
}

// The directories cover everything beneath them, whereas an added source matches only itself.
bool is_readable_path(const DirLayout& dirs, const AllowedSources& sources, std::string_view path) {
  for (const auto* root : {&dirs.workDir, &dirs.renderDir, &dirs.exportsDir}) {
    if (path_within(path, root->native())) return true;
  }
  return sources.contains(path);
}

}  // namespace brimvale
