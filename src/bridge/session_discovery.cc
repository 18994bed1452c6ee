#include "bridge/session_discovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "json/json_text.h"
#include "platform/dir_entries.h"
#include "platform/fd.h"

namespace brimvale {

namespace {

// root/<entry>/Fusion.prefs for every entry of `root` that is a regular
// file, in listing order. A root that cannot be listed gives nothing.
void collect_candidates(const std::filesystem::path& root, std::vector<std::filesystem::path>& out) {
  if (root.empty()) return;
  const auto dir = open_fd(root, O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  const auto names = dir_entry_names(dir->get());
  if (!names) return;
  for (const std::string& name : *names) {
    std::filesystem::path candidate = root / name / "Fusion.prefs";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(candidate));
  }
}

// The session record of one candidate, or nothing when it is unusable.
std::optional<JsonValue> live_record(const std::filesystem::path& candidate) {
  const auto bytes = read_prefs_file(candidate);
  if (!bytes) return std::nullopt;
  const auto block = find_prefs_block(*bytes);
  if (!block) return std::nullopt;
  const auto value = prefs_string_value(*block, "Session");
  if (!value) return std::nullopt;
  const auto text = decode_hex_text(*value);
  if (!text) return std::nullopt;
  auto record = parse_json(*text);
  if (!record) return std::nullopt;
  if (record->get("state").as_text() == std::optional<std::string_view>("stopped")) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::vector<std::filesystem::path> fusion_profile_roots(const EnvLookup& env,
                                                        const std::filesystem::path& home) {
  if (auto value = env("BRIMVALE_FUSION_PROFILES")) return {std::filesystem::path(*value)};
  return {home / ".local/share/DaVinciResolve/Fusion/Profiles",
          home / ".local/share/DaVinciResolve/configs/Fusion/Profiles"};
}

std::optional<BridgeSession> find_live_session(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> candidates;
  for (const auto& root : roots) collect_candidates(root, candidates);
  std::optional<BridgeSession> chosen;
  for (auto& candidate : candidates) {
    auto record = live_record(candidate);
    if (!record) continue;
    const FileTime modified = file_modified_time(candidate);
    if (chosen && !(modified > chosen->modified)) continue;
    chosen = BridgeSession{std::move(candidate), modified, std::move(*record)};
  }
  return chosen;
}

}  // namespace brimvale
