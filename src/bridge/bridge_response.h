// Waiting for the script's answer in Fusion's preference file. The script
// stores `Response = "<id>:<hex of the JSON answer>"` in the helper's block
// and Fusion saves the whole file anew, so the wait watches the file for a
// change and looks for its own request id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "json/json_value.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace brimvale {

// What tells one saved version of a file from the next: the modification
// time alone is not enough where timestamps are coarse (two saves within one
// tick share a time), so the inode (each save is a new file) and the size
// take part too. All zero when the file cannot be examined.
struct FileStamp {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// Wakes a wait as soon as anything in the preference file's directory is
// created, renamed into place, rewritten or touched (Fusion replaces the
// file whole, so the directory is watched, not the file). Keep one for as
// long as possible: closing an inotify descriptor waits for a kernel grace
// period of tens of milliseconds, longer than a whole exchange. Without
// inotify, or while the directory is missing, wait() simply sleeps.
// Not thread-safe: one user at a time (the bridge lock).
class PrefsWatcher {
 public:
  PrefsWatcher();
  PrefsWatcher(const PrefsWatcher&) = delete;
  PrefsWatcher& operator=(const PrefsWatcher&) = delete;

  // Watches the directory that holds `file`, dropping the one watched before.
  void watch(const std::filesystem::path& file);
  // Returns after `limit`, or earlier once the watched file has been
  // replaced, written or touched (other files in the directory, such as
  // the saver's temporary file, do not end the wait).
  void wait(std::chrono::milliseconds limit);

 private:
  // Reads the queued events; true when one concerns the watched file.
  bool drain();

  UniqueFd fd_;
  int watch_ = -1;
  std::filesystem::path dir_;
  std::string name_;
};

// Waits until the file at `prefs_path` holds a Response for `id` and returns
// the decoded answer. The file is examined at once (even with a zero
// timeout) and again whenever its stamp changes; the wait wakes on every
// change in the file's directory (inotify) and at the latest every 40 ms.
// An answer for another id is ignored. Fails with "bridge_bad_response"
// when the answer for `id` is not hex, not UTF-8 or not JSON, and with
// "bridge_timeout" (kind ErrorKind::TimedOut) once the timeout has passed
// without an answer.
//
// `peer_gone`, when given, is asked every quarter second while the wait
// goes on; once it says yes the wait ends with "bridge_offline".
Result<JsonValue> wait_bridge_response(const std::filesystem::path& prefs_path, std::string_view id,
                                       std::chrono::milliseconds timeout, PrefsWatcher& watcher,
                                       const std::function<bool()>& peer_gone = {});
// The same with a watcher of its own.
Result<JsonValue> wait_bridge_response(const std::filesystem::path& prefs_path, std::string_view id,
                                       std::chrono::milliseconds timeout);

}  // namespace brimvale
