// Replacing a whole file so that a reader, and a failure, only ever see the
// old content or the new one: the bytes go to a temporary file in the same
// directory, which is flushed to the disk and then renamed onto the target.
// Used for the settings, the secrets, the caption files and the port file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace brimvale {

struct ReplaceOptions {
  // A fixed temporary path beside the target (created or truncated), for
  // callers that serialise their writers. Empty: a fresh name in the
  // target's directory, `temporaryPrefix` + 16 hex digits + ".tmp",
  // created exclusively, so concurrent writers never share one.
  std::filesystem::path temporary;
  std::string_view temporaryPrefix = ".brimvale-";
  // Permission bits of the new file, less the umask unless `exactMode`.
  mode_t mode = 0666;
  bool exactMode = false;
  // Give the new file the permission bits of the file it replaces, when
  // there is one (a caption file the user opened up or closed down keeps
  // its bits).
  bool keepTargetMode = false;
  // Flush the temporary file to the disk before the rename. Off only for a
  // file that is worthless after a crash (the running helper's port).
  bool durable = true;
};

// Writes `bytes` to the temporary file (never following a link there),
// fsyncs (when durable) and closes it, every step checked, then renames it onto `target`.
// On any failure the temporary file is removed, `target` is untouched and
// the error is "file_write". A link at `target` is replaced, never written
// through.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const ReplaceOptions& options = {});

}  // namespace brimvale
