// One complete exchange with the script inside Resolve: find the live
// session, write the request, wait for the answer in Fusion's preference
// file, fetch a long answer chunk by chunk, and turn the answer's envelope
// into a result or an error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/bridge_response.h"
#include "json/json_value.h"
#include "platform/environment.h"
#include "platform/result.h"

namespace brimvale {

struct DirLayout;

class Bridge {
 public:
  // `bridge_dir` is where requests go when the session record names no
  // "dir" of its own; `profile_roots` are searched for the live session.
  Bridge(std::filesystem::path bridge_dir, std::vector<std::filesystem::path> profile_roots);

  // The bridge of this process: the layout's bridgeDir and the Fusion
  // profile roots for its homeDir (or BRIMVALE_FUSION_PROFILES from `env`).
  static Bridge from_layout(const DirLayout& dirs, const EnvLookup& env);

  const std::filesystem::path& bridge_dir() const { return bridgeDir_; }
  const std::vector<std::filesystem::path>& profile_roots() const { return profileRoots_; }

  // One exchange, holding the bridge lock throughout: calls run one after
  // another. `timeout` bounds the wait for the first answer; each chunk gets
  // 15 seconds. Returns the answer's "result" when its "ok" is true, else
  // its "error" text (or "bridge_error" when that is not a text). Bridge
  // failures: "bridge_offline" (no live session, a "ping" unanswered in
  // time, or a script whose heartbeat has stopped: a session record with
  // "heartbeat": N promises that <dir>/heartbeat is renewed every N
  // seconds, and one older than 3 N, at least 3 s, ends the call at once or
  // as soon as it is seen while waiting), "bad_request", "bridge_write: ...", "bridge_timeout",
  // "bridge_bad_response". A failed or abandoned exchange leaves the lock
  // usable for the next one.
  Result<JsonValue> call(std::string_view op, const JsonValue& params, std::chrono::milliseconds timeout);

 private:
  Result<JsonValue> exchange(std::string_view op, const JsonValue& params, std::chrono::milliseconds timeout);

  const std::filesystem::path bridgeDir_;
  const std::vector<std::filesystem::path> profileRoots_;
  // Plain mutex: an exchange that ends abnormally leaves nothing half-done
  // behind (each request replaces the last), so later calls go on.
  std::mutex mutex_;
  // Kept for the life of the bridge and used under mutex_ only.
  PrefsWatcher watcher_;
};

// How many chunks an answer announces: its "chunks" member read as a number
// (a text holding a number counts), truncated toward zero and saturated to
// 0 .. 2^64-1; nothing when the member is absent or not a number.
std::optional<std::uint64_t> announced_chunks(const JsonValue& answer);

}  // namespace brimvale
