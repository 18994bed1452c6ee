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

bool reveal_in_file_manager(std::string_view path, const EnvLookup& env) {
  std::string folder(path);
  struct stat st{};
  bool is_dir = folder.find('\0') == std::string::npos && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!is_dir) folder = lexical_parent(path);
  return run_opener(folder, StreamMode::Inherit, env).has_value();
}

}  // namespace brimvale
