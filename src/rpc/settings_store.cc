/*
 * Keeps the settings in one JSON file that is read afresh on each call. A SettingsRead pairs the
 * value with a known flag, which tells whether that value may serve as the base for writing the
 * file back. config_get returns the value as read, while config_set merges a patch under the
 * store's mutex and rewrites the file through replace_file. Plain reads take no lock, since the
 * rename shows them either the old file or the new one.
 */
#include "rpc/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/json_text.h"
#include "json/utf8.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"
#include "rpc/replace_file.h"

namespace brimvale {
namespace {

// config.json.tmp beside the settings file.
std::filesystem::path settings_temporary(const DirLayout& dirs) {
  std::filesystem::path temporary = dirs.settingsFile;
  temporary.replace_extension("json.tmp");
  return temporary;
}

}  // namespace

SettingsRead read_settings_file(const std::filesystem::path& settingsFile) {
  auto bytes = read_file_bytes(settingsFile);
  if (!bytes) {
    // An absent file is a known empty start and may be written; any other read error leaves known
    // false, which stops merge_and_store from writing.
    const bool absent = bytes.error().kind == ErrorKind::NotFound;
    return SettingsRead{JsonValue::object(), absent};
  }
  if (!is_valid_utf8(*bytes)) return SettingsRead{JsonValue::object(), true};
  auto parsed = parse_json(*bytes);
  // Text that does not parse counts as known and empty, so the next merge starts from {} and
  // replaces it.
  if (!parsed) return SettingsRead{JsonValue::object(), true};
  return SettingsRead{std::move(*parsed), true};
}

JsonValue read_settings(const DirLayout& dirs) { return read_settings_file(dirs.settingsFile).value; }

JsonValue SettingsStore::merge_and_store(const DirLayout& dirs, const JsonValue& patch) {
  // The lock spans read, merge and write. Otherwise two patches could start from the same base and
  // one would be lost, and both would write to the one fixed temporary path.
  std::lock_guard<std::mutex> lock(mutex_);
  SettingsRead current = read_settings_file(dirs.settingsFile);
  // A file whose root is valid JSON but not an object, such as an array, also gives an empty base.
  JsonValue base = current.value.is_object() ? std::move(current.value) : JsonValue::object();
  // A patch that is not an object adds nothing, yet a known file is still rewritten.
  if (const JsonValue::Object* members = patch.as_object()) {
    for (const auto& [key, value] : *members) base.insert(key, value);
  }
  // A file that exists but could not be read is left alone: a passing
  // failure must not wipe the user's settings.
  if (current.known) {
    ensure_private_dir(dirs.workDir);
    // Best effort: the settings on disk stay as they were.
    (void)replace_file(dirs.settingsFile, to_json_text(base), {.temporary = settings_temporary(dirs)});
  }
  // The caller gets the merged settings whether or not the write took place.
  return base;
}

void remove_settings_temporary(const DirLayout& dirs) { (void)::unlink(settings_temporary(dirs).c_str()); }

RpcOutcome config_get(RpcContext& ctx, const JsonValue&) { return read_settings(ctx.dirs); }

RpcOutcome config_set(RpcContext& ctx, const JsonValue& params) {
  return ctx.settings.merge_and_store(ctx.dirs, params.get("patch"));
}

MethodRows settings_method_rows() {
  return {
      {"config.get", config_get},
      {"config.set", config_set},
  };
}

}  // namespace brimvale
