// Finding the live session: the script inside Resolve announces itself with
// a session record in the helper's block of a Fusion profile's preference
// file. Every profile is looked at on every call (nothing is cached), so a
// profile switch or a restarted script is noticed at once.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "bridge/prefs_scanner.h"
#include "json/json_value.h"
#include "platform/environment.h"

namespace brimvale {

struct BridgeSession {
  std::filesystem::path prefsPath;  // the Fusion.prefs the record was found in
  FileTime modified;                // that file's modification time
  JsonValue record;                 // {"session": ..., "dir": ..., "state": ...}
};

// Where Fusion keeps its profiles: BRIMVALE_FUSION_PROFILES alone when it is
// set (to any value, used as it stands), otherwise
// home/.local/share/DaVinciResolve/Fusion/Profiles and then
// home/.local/share/DaVinciResolve/configs/Fusion/Profiles.
std::vector<std::filesystem::path> fusion_profile_roots(const EnvLookup& env,
                                                        const std::filesystem::path& home);

// The newest usable session record among root/<entry>/Fusion.prefs for every
// entry of every root: a regular file (links followed) whose block holds a
// Session value that decodes to JSON and whose "state" is not "stopped".
// Newest means the latest modification time; on a tie the first found wins
// (roots in order, entries in listing order). Anything unreadable is
// skipped; nothing when no record is usable.
std::optional<BridgeSession> find_live_session(const std::vector<std::filesystem::path>& roots);

}  // namespace brimvale
