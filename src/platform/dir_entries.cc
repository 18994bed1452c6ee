#include "platform/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "platform/fd.h"

namespace brimvale {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::string>> dir_entry_names(int dirfd) {
  UniqueFd own(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!own) return fail("dir_list_failed");
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(own.get()));
  if (!listing) return fail("dir_list_failed");
  // The listing owns the duplicate from here on.
  (void)own.release();
  // Both descriptors share one offset: start from the first entry.
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace brimvale
