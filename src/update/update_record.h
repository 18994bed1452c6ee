// The update files this run of the helper has downloaded and verified: a
// map from a final path to the size and digest that were announced for it.
// It lives only in memory, so a restart forgets every earlier download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/breakable_mutex.h"
#include "platform/result.h"

namespace brimvale {

struct RememberedUpdate {
  std::uint64_t size = 0;
  std::string digest;  // 64 lowercase hexadecimal characters
  friend bool operator==(const RememberedUpdate&, const RememberedUpdate&) = default;
};

class UpdateRecord {
 public:
  // Adds `path` with its announced size and digest, replacing an entry for
  // the same path (component-wise equality).
  Result<void> remember_update(const std::filesystem::path& path, std::uint64_t size, std::string digest);

  // Removes the file at every listed path (as a file; errors ignored) while
  // holding the lock, then empties the map.
  Result<void> forget_all_updates();

  // The entry whose path equals `path` component by component (doubled
  // separators and "." do not count, ".." does); nothing when there is none.
  Result<std::optional<RememberedUpdate>> find(std::string_view path);

  // Failures: Error::broken_lock() when the lock was left broken.

  // Held by "update.start" from its check that no task runs until its own
  // task exists, so that two calls at the same moment cannot both pass the
  // check and download. The registry and record locks are taken inside it
  // (the record's own lock too, one at a time); it is never taken while
  // another lock is held.
  std::mutex& start_mutex() { return startMutex_; }

 private:
  std::mutex startMutex_;
  struct Entry {
    std::filesystem::path path;
    RememberedUpdate update;
  };
  BreakableMutex mutex_;
  std::vector<Entry> entries_;  // few entries: a linear search is enough
};

}  // namespace brimvale
