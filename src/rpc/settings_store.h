// The panel's settings: one opaque JSON object kept in workDir/config.json.
// "config.get" reads it whole; "config.set" merges a patch into it, member
// by member, and replaces the file through a temporary file and a rename,
// so a reader sees the old or the new settings, never a mixture.
#pragma once

#include <filesystem>
#include <mutex>

#include "json/json_value.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

struct DirLayout;

// What a read of the settings file found.
struct SettingsRead {
  // The parsed value, whatever its kind; {} when the file is absent, not
  // valid UTF-8, not JSON, or could not be read.
  JsonValue value;
  // False when the file exists but could not be read (permissions, an I/O
  // error, no free descriptor): its content is unknown and must not be
  // overwritten.
  bool known = true;
};

SettingsRead read_settings_file(const std::filesystem::path& settingsFile);

// The body of "config.get": the stored settings value (normally an object).
JsonValue read_settings(const DirLayout& dirs);

// Holds the settings lock, which serialises "config.set". A plain mutex: it
// stays usable after a holder failed, and the file is only ever replaced
// whole, so nothing is left half-done.
class SettingsStore {
 public:
  // The merge of "config.set": the current object (or {} when the file is
  // absent, damaged or not an object) with each member of `patch` (when an
  // object) put in its place. Stored when it can be; any failure leaves
  // the old file as it was. Returns the merged object either way.
  JsonValue merge_and_store(const DirLayout& dirs, const JsonValue& patch);

 private:
  std::mutex mutex_;
};

// Removes workDir/config.json.tmp, which a "config.set" leaves behind when
// the helper is killed before its rename. For start-up, before any call is
// served; errors are ignored.
void remove_settings_temporary(const DirLayout& dirs);

// "config.get" and "config.set" {patch?}.
RpcOutcome config_get(RpcContext& ctx, const JsonValue& params);
RpcOutcome config_set(RpcContext& ctx, const JsonValue& params);

// The rows of "config.get" and "config.set".
MethodRows settings_method_rows();

}  // namespace brimvale
