#include "bridge/bridge.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "bridge/bridge_request.h"
#include "bridge/bridge_response.h"
#include "bridge/prefs_scanner.h"
#include "bridge/session_discovery.h"
#include "json/json_text.h"
#include "platform/dir_layout.h"
#include "platform/random.h"

namespace brimvale {

namespace {

constexpr std::chrono::milliseconds kChunkTimeout{15000};
// A script that announces a heartbeat renews <bridge dir>/heartbeat every
// "heartbeat" seconds, even while it waits for a long render; a file older
// than three periods (and at least this) means the script is gone, for
// example with Resolve killed, and the call ends at once instead of
// waiting out its whole timeout.
constexpr std::chrono::seconds kHeartbeatGrace{3};
constexpr double kLongestHeartbeatSecs = 60;

// Whether the script of `record` is gone, by its heartbeat file in `dir`;
// empty when the record announces no heartbeat (older scripts, hosts where
// the script cannot write files).
std::function<bool()> heartbeat_check(const JsonValue& record, const std::filesystem::path& dir) {
  const auto period = record.get("heartbeat").number_value();
  if (!period || !(*period > 0) || *period > kLongestHeartbeatSecs) return {};
  const auto limit = std::max<std::chrono::nanoseconds>(
      kHeartbeatGrace, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(3 * *period)));
  return [file = dir / "heartbeat", limit] {
    const FileTime beat = file_modified_time(file);
    if (beat == FileTime{}) return true;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto at = std::chrono::seconds(beat.secs) + std::chrono::nanoseconds(beat.nanos);
    return now - at > limit;
  };
}

// The envelope of a complete answer as the call's outcome.
Result<JsonValue> outcome_of(const JsonValue& answer) {
  if (answer.get("ok").as_bool() == std::optional<bool>(true)) return answer.get("result");
  if (auto code = answer.get("error").as_text()) return fail(std::string(*code));
  return fail("bridge_error");
}

}  // namespace

Bridge::Bridge(std::filesystem::path bridge_dir, std::vector<std::filesystem::path> profile_roots)
    : bridgeDir_(std::move(bridge_dir)), profileRoots_(std::move(profile_roots)) {}

Bridge Bridge::from_layout(const DirLayout& dirs, const EnvLookup& env) {
  return Bridge(dirs.bridgeDir, fusion_profile_roots(env, dirs.homeDir));
}

std::optional<std::uint64_t> announced_chunks(const JsonValue& answer) {
  const auto number = answer.get("chunks").number_value();
  if (!number) return std::nullopt;
  const double n = std::trunc(*number);
  if (std::isnan(n) || n <= 0) return 0;
  // 2^64 is exactly representable; everything at or above it saturates.
  if (n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

Result<JsonValue> Bridge::call(std::string_view op, const JsonValue& params,
                               std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  return exchange(op, params, timeout);
}

Result<JsonValue> Bridge::exchange(std::string_view op, const JsonValue& params,
                                   std::chrono::milliseconds timeout) {
  const auto session = find_live_session(profileRoots_);
  if (!session) return fail("bridge_offline");
  const std::string name(session->record.get("session").as_text().value_or(""));
  const auto dir_text = session->record.get("dir").as_text();
  const std::filesystem::path dir = dir_text ? std::filesystem::path(std::string(*dir_text)) : bridgeDir_;

  const auto gone = heartbeat_check(session->record, dir);
  if (gone && gone()) return fail("bridge_offline");

  const std::string first_id = random_hex(8);
  BRIMVALE_TRY(write_bridge_request(dir, first_id, name, op, params));
  auto answer = wait_bridge_response(session->prefsPath, first_id, timeout, watcher_, gone);
  if (!answer) {
    if (op == "ping" && answer.error().kind == ErrorKind::TimedOut) return fail("bridge_offline");
    return answer;
  }

  if (const auto count = announced_chunks(*answer)) {
    std::string joined;
    // Counted from 0 so that a count of 2^64-1 cannot wrap the loop.
    for (std::uint64_t done = 0; done < *count; ++done) {
      const std::string id = random_hex(8);
      JsonValue request = JsonValue::object();
      request.insert("index", JsonValue(static_cast<double>(done + 1)));
      request.insert("of", JsonValue(first_id));
      BRIMVALE_TRY(write_bridge_request(dir, id, name, "chunk", request));
      BRIMVALE_ASSIGN_OR_RETURN(const JsonValue piece, wait_bridge_response(session->prefsPath, id, kChunkTimeout, watcher_, gone));
      if (auto part = piece.get("part").as_text()) joined += *part;
    }
    auto whole = parse_json(joined);
    if (!whole) return fail("bridge_bad_response");
    *answer = std::move(*whole);
  }
  return outcome_of(*answer);
}

}  // namespace brimvale
