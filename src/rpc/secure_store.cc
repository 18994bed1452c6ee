/*
 * Keeps each secret in a file whose name comes from the key alone, so get, set and clear all go
 * through secret_file_path and share no state in memory. A set writes through replace_file under a
 * temporary name that no key can produce, and remove_secret_temporaries finds leftovers by that
 * same prefix and suffix. The sweep cannot tell a leftover from a write in progress, so it has to
 * run before the first secure_set.
 */
#include "rpc/secure_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "json/utf8.h"
#include "platform/dir_entries.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"
#include "rpc/replace_file.h"
#include "rpc/sanitize_file_name.h"

namespace brimvale {
namespace {

constexpr mode_t kSecretMode = 0600;
constexpr std::string_view kTemporaryPrefix = ".secret-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// The temporary name of a secret starts with "." and ends in ".tmp",
// which no key's file does (sanitized names never start with a dot), and
// stays short whatever the key's length.
bool store_secret(const std::filesystem::path& target, std::string_view value) {
  return static_cast<bool>(
      replace_file(target, value, {.temporaryPrefix = kTemporaryPrefix, .mode = kSecretMode, .exactMode = true}));
}

}  // namespace

std::filesystem::path secret_file_path(const DirLayout& dirs, std::string_view key) {
  constexpr std::string_view kExtension = ".json";
  // Reserving the 5 bytes of ".json" leaves at most 250 for the name, 255 in all. Different keys
  // can share a file: "a/b" and "a:b" both give "a-b.json".
  return dirs.secureDir / (sanitize_file_name(key, kExtension.size()) + std::string(kExtension));
}

RpcOutcome secure_get(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string key, required_text(params, "key"));
  auto bytes = read_file_bytes(secret_file_path(ctx.dirs, key));
  // An empty file is valid text and yields "", which the panel can tell from null.
  if (!bytes || !is_valid_utf8(*bytes)) return object_from_pairs({{"value", nullptr}});
  return object_from_pairs({{"value", std::move(*bytes)}});
}

RpcOutcome secure_set(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string key, required_text(params, "key"));
  BRIMVALE_ASSIGN_OR_RETURN(std::string value, required_text(params, "value"));
  ensure_private_dir(ctx.dirs.workDir);
  ensure_private_dir(ctx.dirs.secureDir);
  // A failed write is reported as {"ok": false} in a normal result; only a missing parameter makes
  // this call return an error.
  const bool stored = store_secret(secret_file_path(ctx.dirs, key), value);
  return object_from_pairs({{"ok", stored}});
}

RpcOutcome secure_clear(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string key, required_text(params, "key"));
  (void)::unlink(secret_file_path(ctx.dirs, key).c_str());
  return ok_result();
}

MethodRows secure_method_rows() {
  return {
      {"secure.get", secure_get},
      {"secure.set", secure_set},
      {"secure.clear", secure_clear},
  };
}

void remove_secret_temporaries(const DirLayout& dirs) {
  // O_NOFOLLOW refuses a link in place of secureDir. The names are later unlinked relative to this
  // descriptor, so they apply to the very directory that was listed.
  auto dir = open_fd(dirs.secureDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return;
  auto names = dir_entry_names(dir->get());
  if (!names) return;
  for (const std::string& name : *names) {
    // unlinkat without AT_REMOVEDIR leaves a directory of that name alone.
    if (name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix)) {
      (void)::unlinkat(dir->get(), name.c_str(), 0);
    }
  }
}

}  // namespace brimvale
