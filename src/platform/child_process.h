// Child processes: the one way the helper starts another program.
//
// A child is started from an absolute path with an argument vector, never
// through a shell and never by a second search of PATH. Each standard stream
// is the null device, a pipe whose parent end the caller gets, or inherited
// from the helper. Further parent descriptors can be placed at chosen
// numbers in the child (a pipe's read end as fd 3, say). The child gets no
// other descriptor of the helper: everything the helper opens is
// close-on-exec, and the child closes whatever lies above the numbers it is
// given before it runs the program. SIGPIPE and SIGXFSZ are reset to their
// default action and the signal mask is emptied, so a child behaves as if
// started from a shell even though the helper ignores SIGPIPE and blocks
// the signals it reads through a signalfd.
//
// No child outlives the helper: the child is killed (SIGKILL) when the
// thread that started it ends, and the end of the process, however it
// comes, ends every thread. A child that finds the helper already gone
// when it asks for this exits at once. So the thread that starts a child
// must outlive it, as every caller does by waiting for its child on the
// thread that started it.
//
// The child inherits the helper's working directory, and its environment
// unless the launch names one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace brimvale {

enum class StreamMode {
  NullDevice,  // /dev/null (read-only for stdin, write-only for output)
  Pipe,         // a pipe; the parent's end is returned, close-on-exec
  Inherit,      // the helper's own descriptor of that number
  Descriptor,   // a copy of the parent descriptor named in ChildLaunch::streamFds
};

struct FdMapping {
  int childFd;   // the number in the child, 3 or above
  int parentFd;  // a descriptor of the parent; the parent keeps it open
};

// One child process before it starts.
struct ChildLaunch {
  std::string program;                // absolute path of the program file
  std::vector<std::string> arguments; // argv[1..]; argv[0] is `program`
  StreamMode stdinMode = StreamMode::NullDevice;
  StreamMode stdoutMode = StreamMode::NullDevice;
  StreamMode stderrMode = StreamMode::NullDevice;
  std::vector<FdMapping> extraFds;
  // For streams started as StreamMode::Descriptor: the parent descriptors
  // for stdin, stdout and stderr (an open file, say); the parent keeps them.
  int streamFds[3] = {-1, -1, -1};
  // The child's whole environment as "NAME=value" texts; unset, the helper's.
  std::optional<std::vector<std::string>> environment;
  // The largest file, in bytes, the child may write (RLIMIT_FSIZE, never
  // above the helper's own hard limit). With a limit the child ignores
  // SIGXFSZ, so a write past it fails with EFBIG instead of killing the
  // child with a core dump.
  std::optional<std::uint64_t> fileSizeLimit;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise ended by `signal`
  int code = 0;         // exit status when `exited`
  int signal = 0;       // terminating signal when not `exited`
  bool success() const { return exited && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Movable, not copyable. Destroying (or assigning over) a
// child that has not been reaped kills it (SIGKILL) and reaps it, so no
// zombie is left behind; callers that want the child to run on wait() for
// it first.
//
// wait(), try_wait() and kill() may be called from different threads: kill()
// never signals a process whose status has already been collected (whose
// number may by then belong to another process).
class ChildProcess {
 public:
  // Starts the child. Fails with "spawn_failed" when the program path is not
  // absolute, a text holds a NUL byte, an extra fd number is below 3 or
  // repeated, a descriptor stream has no descriptor, a pipe cannot be made,
  // or process creation fails (missing file, not executable, not a program).
  static Result<ChildProcess> start(const ChildLaunch& launch);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;

  // The parent's ends of the streams started as pipes (empty otherwise).
  // The caller may close or move them out at any time; closing stdin is how
  // the child sees end of file.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Blocks until the child has exited and collects its status (retrying on
  // EINTR). After the first success it returns the same status again.
  // Fails with "wait_failed".
  Result<ExitStatus> wait();

  // The status when the child has exited (collecting it), nothing while it
  // still runs. Fails with "wait_failed".
  Result<std::optional<ExitStatus>> try_wait();

  // Sends SIGKILL to the child alone, unless its status was already
  // collected. Does not wait; errors are ignored.
  void kill();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace brimvale
