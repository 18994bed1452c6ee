#include "platform/desktop.h"

#include <sys/stat.h>

#include <string>

#include "platform/child_process.h"
#include "platform/find_tool.h"
#include "platform/paths.h"

namespace brimvale {
namespace {

std::optional<ExitStatus> run_opener(std::string_view target, StreamMode output, const EnvLookup& env) {
  if (target.find('\0') != std::string_view::npos) return std::nullopt;
  auto program = find_executable("xdg-open", env);
  if (!program) return std::nullopt;
  ChildLaunch launch;
  launch.program = program->native();
  launch.arguments = {opener_argument(target)};
  launch.stdinMode = StreamMode::Inherit;
  launch.stdoutMode = output;
  launch.stderrMode = output;
  auto child = ChildProcess::start(launch);
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status) return std::nullopt;
  return *status;
}

}  // namespace

std::string opener_argument(std::string_view target) {
  std::string arg;
  if (!target.empty() && target.front() == '-') arg = "./";
  arg.append(target);
  return arg;
}

bool open_with_desktop(std::string_view target, const EnvLookup& env) {
  auto status = run_opener(target, StreamMode::NullDevice, env);
  return status && status->success();
}

std::string folder_to_reveal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::string();
  // The path the fence judged: "." and ".." folded lexically, so the folder
  // shown is never one that a ".." through a link reaches.
  std::string folder;
  const auto parts = normalized_components(path);
  for (std::string_view part : parts) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += part;
  }
  // Only a folder is handed on: the opener would run a file (a launcher, a
  // script) with its default program. A path through a file (F/x) or one
  // that does not exist shows the nearest existing folder above it.
  while (!folder.empty()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
    folder = lexical_parent(folder);
  }
  return folder;
}

bool reveal_in_file_manager(std::string_view path, const EnvLookup& env) {
  const std::string folder = folder_to_reveal(path);
  if (folder.empty()) return false;
  return run_opener(folder, StreamMode::Inherit, env).has_value();
}

}  // namespace brimvale
