#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

extern char** environ;

namespace brimvale {

struct ChildProcess::State {
  pid_t pid = -1;
  std::mutex mutex;  // guards reaped and status
  bool reaped = false;
  ExitStatus status;
};

namespace {

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Owns the spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsOk = false;
  bool attrOk = false;
  SpawnSetup() {
    actionsOk = posix_spawn_file_actions_init(&actions) == 0;
    attrOk = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
    if (attrOk) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A close-on-exec copy of `fd` numbered above every number the child is
// given, so that no dup2 in the child overwrites a source it still needs.
Result<UniqueFd> raised_copy(int fd, int above) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
  if (copy < 0) return fail("spawn_failed");
  return UniqueFd(copy);
}

bool check_spec(const ChildSpec& launch) {
  if (launch.program.empty() || launch.program.front() != '/' || has_nul(launch.program)) return false;
  if (std::any_of(launch.arguments.begin(), launch.arguments.end(), has_nul)) return false;
  std::vector<int> seen;
  for (const FdMapping& m : launch.extraFds) {
    if (m.childFd < 3 || m.parentFd < 0) return false;
    if (std::find(seen.begin(), seen.end(), m.childFd) != seen.end()) return false;
    seen.push_back(m.childFd);
  }
  return true;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildSpec& launch) {
  if (!check_spec(launch)) return fail("spawn_failed");
  int top = 2;
  for (const FdMapping& m : launch.extraFds) top = std::max(top, m.childFd);

  SpawnSetup setup;
  if (!setup.actionsOk || !setup.attrOk) return fail("spawn_failed");

  // Child-side descriptors live here until the child has been created.
  std::vector<UniqueFd> child_ends;
  UniqueFd parent_ends[3];
  const StreamMode modes[3] = {launch.stdinMode, launch.stdoutMode, launch.stderrMode};
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    switch (modes[target]) {
      case StreamMode::Inherit:
        break;
      case StreamMode::NullDevice:
        rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamMode::Pipe: {
        BRIMVALE_ASSIGN_OR_RETURN(Pipe p, make_pipe());
        UniqueFd& child_end = target == 0 ? p.readEnd : p.writeEnd;
        BRIMVALE_ASSIGN_OR_RETURN(UniqueFd raised, raised_copy(child_end.get(), top));
        rc = posix_spawn_file_actions_adddup2(&setup.actions, raised.get(), target);
        child_ends.push_back(std::move(raised));
        parent_ends[target] = std::move(target == 0 ? p.writeEnd : p.readEnd);
        break;
      }
    }
    if (rc != 0) return fail("spawn_failed");
  }
  for (const FdMapping& m : launch.extraFds) {
    BRIMVALE_ASSIGN_OR_RETURN(UniqueFd raised, raised_copy(m.parentFd, top));
    if (posix_spawn_file_actions_adddup2(&setup.actions, raised.get(), m.childFd) != 0) {
      return fail("spawn_failed");
    }
    child_ends.push_back(std::move(raised));
  }
  // Whatever lies above the given numbers is closed in the child, even a
  // descriptor that some library opened without close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, top + 1) != 0) {
    return fail("spawn_failed");
  }

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t mask;
  sigemptyset(&mask);
  if (posix_spawnattr_setsigdefault(&setup.attr, &defaults) != 0 ||
      posix_spawnattr_setsigmask(&setup.attr, &mask) != 0 ||
      posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
    return fail("spawn_failed");
  }

  std::vector<char*> argv;
  argv.reserve(launch.arguments.size() + 2);
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& a : launch.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto state = std::make_unique<State>();
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, bad format)
  // as the return value of posix_spawn.
  if (posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0) {
    return fail("spawn_failed");
  }
  state->pid = pid;
  ChildProcess child(std::move(state));
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  if (state_) {
    kill();
    (void)wait();
  }
  state_ = std::move(other.state_);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  // Close our pipe ends first so a child blocked on them is not kept alive
  // by us while we reap it.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  kill();
  (void)wait();
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

Result<ExitStatus> ChildProcess::wait() {
  if (!state_) return fail("wait_failed");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->status;
  }
  // Wait for the exit without collecting it, so that a kill() from another
  // thread never targets a number that has been handed on.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;  // ECHILD: another thread collected it
  }
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return state_->status;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got != state_->pid) return fail("wait_failed");
  state_->reaped = true;
  state_->status = decode_status(raw);
  return state_->status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!state_) return fail("wait_failed");
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::optional<ExitStatus>();
  if (got != state_->pid) return fail("wait_failed");
  state_->reaped = true;
  state_->status = decode_status(raw);
  return std::optional<ExitStatus>(state_->status);
}

void ChildProcess::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

}  // namespace brimvale
