/*
 * Settles the permission bits and the temporary path first, then opens, writes, flushes, closes
 * and renames, with one flag carrying a failure through to the cleanup.
 */
#include "rpc/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "platform/random.h"

namespace brimvale {

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const ReplaceOptions& options) {
  mode_t mode = options.mode;
  bool exact = options.exactMode;
  if (options.keepTargetMode) {
    struct stat st {};
    // stat follows a link, so a link at the target lends the bits of the regular file it points
    // to.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 0777;
      exact = true;
    }
  }
  const bool fresh = options.temporary.empty();
  const std::filesystem::path temporary =
      fresh ? target.parent_path() / (std::string(options.temporaryPrefix) + random_hex(8) + ".tmp")
            : options.temporary;
  auto fd = open_fd(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW | (fresh ? O_EXCL : O_TRUNC), mode);
  // No unlink here: after an O_EXCL clash the file at that path belongs to someone else.
  if (!fd) return fail("file_write");
  // The umask may have taken bits away; an exact mode holds before the
  // first byte goes in.
  bool ok = (!exact || ::fchmod(fd->get(), mode) == 0) && write_all(fd->get(), bytes) &&
            (!options.durable || ::fsync(fd->get()) == 0);
  // close stands on the left so that it runs even after a failed write; with the operands swapped,
  // && would skip it.
  ok = static_cast<bool>(fd->close()) && ok;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return {};
  (void)::unlink(temporary.c_str());
  return fail("file_write");
}

}  // namespace brimvale
