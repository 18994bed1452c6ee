// Where the helper keeps its files: a private work directory and a visible
// exports directory, derived from the environment. Nothing is created when
// the layout is derived; each operation creates what it needs with
// ensure_dir (or probe_writable).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/environment.h"

namespace brimvale {

struct DirLayout {
  std::filesystem::path homeDir;      // HOME, or "." when unset
  std::filesystem::path workDir;      // see dir_layout_from_env
  std::filesystem::path exportsDir;   // homeDir/Documents/Brimvale
  std::filesystem::path renderDir;    // workDir/render
  std::filesystem::path bridgeDir;    // BRIMVALE_BRIDGE_DIR, or workDir/bridge
  std::filesystem::path tmpDir;       // workDir/tmp
  std::filesystem::path captionsDir;  // workDir/captions
  std::filesystem::path secureDir;    // workDir/secure
  std::filesystem::path updatesDir;   // workDir/updates
  std::filesystem::path settingsFile; // workDir/config.json
};

// Derives the layout. A variable counts as set whenever it exists, even
// empty, and its value is used as raw bytes: no trimming, no "~" expansion,
// no normalisation. The work directory is BRIMVALE_RESOLVE_HOME itself when
// set; else XDG_DATA_HOME/Brimvale/Resolve when that is set; else
// homeDir/.local/share/Brimvale/Resolve. Never fails.
DirLayout dir_layout_from_env(const EnvLookup& env);

// Creates `dir` and every missing parent (mode 0777, so the umask applies),
// ignoring every error, and returns `dir`.
std::filesystem::path ensure_dir(const std::filesystem::path& dir);

// Creates `dir` as ensure_dir does, and reports whether that left a
// directory there. For callers that must know. `mode` is what `dir` itself
// is created with (the umask applies); missing parents get 0777.
bool make_dirs(const std::filesystem::path& dir, mode_t mode = 0777);

// As ensure_dir, but `dir` itself, when this creates it, is private to the
// owner (0700): the work directory and the secure store, which other
// accounts must not list or read. An existing directory keeps its bits.
std::filesystem::path ensure_private_dir(const std::filesystem::path& dir);

// Sets an existing directory at `dir` (itself, not a link's target) that
// has any group or other permission bits to 0700. Nothing else changes:
// the files inside keep their names, contents and bits. Errors are ignored.
void tighten_private_dir(const std::filesystem::path& dir);

// Whether files can be created in `dir`: creates it (and its parents),
// writes "ok" to a file named ".brimvale-probe-" plus 8 random hex digits,
// removes it (ignoring a failure to remove) and returns `dir`; nothing when
// any step before the removal fails.
std::optional<std::filesystem::path> probe_writable(const std::filesystem::path& dir);

}  // namespace brimvale
