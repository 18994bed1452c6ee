// The real process check of the housekeeping tick, kept apart from the
// decisions so their tests need no child process.
#include "main/housekeeping.h"
#include "platform/child_process.h"
#include "platform/find_tool.h"

namespace brimvale {

bool pgrep_finds_no_resolve() {
  const auto pgrep = find_executable("pgrep");
  if (!pgrep) return false;
  ChildSpec launch;
  launch.program = pgrep->string();
  launch.arguments = {"-x", "Resolve|resolve"};
  auto child = ChildProcess::start(launch);
  if (!child) return false;
  auto status = child->wait();
  return status && status->exited && status->code == 1;
}

}  // namespace brimvale
