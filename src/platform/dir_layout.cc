#include "platform/dir_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "platform/random.h"

namespace brimvale {
namespace {

constexpr mode_t kPrivateDirMode = 0700;

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DirLayout dir_layout_from_env(const EnvLookup& env) {
  namespace fs = std::filesystem;
  DirLayout d;
  d.homeDir = env("HOME").value_or(".");
  if (auto work = env("BRIMVALE_RESOLVE_HOME")) {
    d.workDir = *work;
  } else {
    fs::path data_home;
    if (auto xdg = env("XDG_DATA_HOME")) {
      data_home = *xdg;
    } else {
      data_home = d.homeDir / ".local" / "share";
    }
    d.workDir = data_home / "Brimvale" / "Resolve";
  }
  d.exportsDir = d.homeDir / "Documents" / "Brimvale";
  d.renderDir = d.workDir / "render";
  if (auto bridge = env("BRIMVALE_BRIDGE_DIR")) {
    d.bridgeDir = *bridge;
  } else {
    d.bridgeDir = d.workDir / "bridge";
  }
  d.tmpDir = d.workDir / "tmp";
  d.captionsDir = d.workDir / "captions";
  d.secureDir = d.workDir / "secure";
  d.updatesDir = d.workDir / "updates";
  d.settingsFile = d.workDir / "config.json";
  return d;
}

bool make_dirs(const std::filesystem::path& dir, mode_t mode) {
  const std::string& text = dir.native();
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  // Each prefix that ends before a separator, then the whole path.
  for (std::size_t pos = text.find('/', 1); pos != std::string::npos; pos = text.find('/', pos + 1)) {
    if (text[pos - 1] == '/') continue;
    std::string prefix = text.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      // A failure here (no permission on an existing parent, say) is not
      // final: the next level may still exist or be creatable.
      continue;
    }
  }
  if (::mkdir(text.c_str(), mode) == 0) return true;
  return is_directory(text);
}

std::filesystem::path ensure_private_dir(const std::filesystem::path& dir) {
  (void)make_dirs(dir, kPrivateDirMode);  // best effort: the first use of the folder fails instead
  return dir;
}

void tighten_private_dir(const std::filesystem::path& dir) {
  // Opened without following a link, so a link planted in its place cannot
  // turn this into a change of some other directory's bits.
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || (st.st_mode & 077) == 0) return;
  (void)::fchmod(fd->get(), kPrivateDirMode);
}

std::filesystem::path ensure_dir(const std::filesystem::path& dir) {
  (void)make_dirs(dir);  // best effort: the first use of the folder fails instead
  return dir;
}

std::optional<std::filesystem::path> probe_writable(const std::filesystem::path& dir) {
  if (!make_dirs(dir)) return std::nullopt;
  std::filesystem::path probe = dir / (".brimvale-probe-" + random_hex(4));
  auto fd = open_fd(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return std::nullopt;
  bool ok = write_all(fd->get(), "ok").has_value();
  ok = fd->close().has_value() && ok;
  // The probe is removed even when writing failed, so nothing is left.
  ::unlink(probe.c_str());
  if (!ok) return std::nullopt;
  return dir;
}

}  // namespace brimvale
