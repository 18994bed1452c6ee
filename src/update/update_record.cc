/*
 * Keeps the verified downloads in a list behind one lock: settle_download adds to it,
 * verify_update_file searches it and update_start empties it.
 */
#include "update/update_record.h"

#include <unistd.h>

#include <utility>

#include "platform/paths.h"

namespace brimvale {

Result<void> UpdateRecord::remember_update(const std::filesystem::path& path, std::uint64_t size,
                                           std::string digest) {
  auto guard = mutex_.lock();
  if (!guard) return fail(Error::broken_lock());
  for (auto& e : entries_) {
    if (same_path(e.path, path)) {
      e.update = RememberedUpdate{size, std::move(digest)};
      return {};
    }
  }
  entries_.push_back(Entry{path, RememberedUpdate{size, std::move(digest)}});
  return {};
}

Result<void> UpdateRecord::forget_all_updates() {
  auto guard = mutex_.lock();
  if (!guard) return fail(Error::broken_lock());
  // Holding the lock here keeps find from returning an entry whose file is being deleted. An entry
  // is dropped even when its unlink fails.
  for (const auto& e : entries_) (void)::unlink(e.path.c_str());
  entries_.clear();
  return {};
}

Result<std::optional<RememberedUpdate>> UpdateRecord::find(std::string_view path) {
  auto guard = mutex_.lock();
  if (!guard) return fail(Error::broken_lock());
  for (const auto& e : entries_) {
    // Returns a copy, so the caller can hash the file without holding the lock.
    if (same_path(std::string_view(e.path.native()), path)) return std::optional<RememberedUpdate>(e.update);
  }
  return std::optional<RememberedUpdate>();
}

}  // namespace brimvale
