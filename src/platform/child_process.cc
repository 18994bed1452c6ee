#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// A close-on-exec copy of `fd` numbered above every number the child is
// given, so that no dup2 in the child overwrites a source it still needs.
Result<UniqueFd> raised_copy(int fd, int above) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
  if (copy < 0) return fail("spawn_failed");
  return UniqueFd(copy);
}

bool check_spec(const ChildLaunch& launch) {
  if (launch.program.empty() || launch.program.front() != '/' || has_nul(launch.program)) return false;
  if (std::any_of(launch.arguments.begin(), launch.arguments.end(), has_nul)) return false;
  if (launch.environment && std::any_of(launch.environment->begin(), launch.environment->end(), has_nul)) {
    return false;
  }
  const StreamMode modes[3] = {launch.stdinMode, launch.stdoutMode, launch.stderrMode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == StreamMode::Descriptor && launch.streamFds[target] < 0) return false;
  }
  std::vector<int> seen;
  for (const FdMapping& m : launch.extraFds) {
    if (m.childFd < 3 || m.parentFd < 0) return false;
    if (std::find(seen.begin(), seen.end(), m.childFd) != seen.end()) return false;
    seen.push_back(m.childFd);
  }
  return true;
}

// Everything the child does between fork and exec, prepared by the parent:
// after a fork in a threaded process the child may only make system calls
// (no allocation, no locks).
struct ExecPlan {
  struct Move {
    int source;  // close-on-exec, above `top`
    int target;
  };
  std::vector<Move> moves;
  int top = 2;
  int fdLimit = 0;  // for closing by hand where close_range is missing
  pid_t parent = -1;
  int reportFd = -1;  // close-on-exec write end; gets errno when exec fails
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;  // the helper's environment or the launch's own
  bool limitFileSize = false;
  rlimit fileSize{};
};

[[noreturn]] void child_fails(int report_fd) {
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the child. The child is killed when the thread that started it
// ends (the helper's end included), and exits at once when the helper ended
// before the request was made.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan.reportFd);
  if (::getppid() != plan.parent) ::_exit(127);
  for (const ExecPlan::Move& m : plan.moves) {
    if (::dup2(m.source, m.target) < 0) child_fails(plan.reportFd);
  }
  // Whatever lies above the given numbers is closed, even a descriptor that
  // some library opened without close-on-exec; the report pipe is
  // close-on-exec and kept until the exec.
  const unsigned first = static_cast<unsigned>(plan.top + 1);
  const unsigned report = static_cast<unsigned>(plan.reportFd);
  const bool closed =
      (report == first || ::close_range(first, report - 1, 0) == 0) && ::close_range(report + 1, ~0u, 0) == 0;
  if (!closed) {
    for (int fd = plan.top + 1; fd < plan.fdLimit; ++fd) {
      if (fd != plan.reportFd) (void)::close(fd);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(SIGPIPE, &dfl, nullptr);
  if (plan.limitFileSize) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0 || ::setrlimit(RLIMIT_FSIZE, &plan.fileSize) != 0) {
      child_fails(plan.reportFd);
    }
  } else {
    (void)::sigaction(SIGXFSZ, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fails(plan.reportFd);
}

int open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildLaunch& launch) {
  if (!check_spec(launch)) return fail("spawn_failed");
  ExecPlan plan;
  for (const FdMapping& m : launch.extraFds) plan.top = std::max(plan.top, m.childFd);

  // Child-side descriptors live here until the child has been created.
  std::vector<UniqueFd> child_ends;
  UniqueFd parent_ends[3];
  const StreamMode modes[3] = {launch.stdinMode, launch.stdoutMode, launch.stderrMode};
  for (int target = 0; target < 3; ++target) {
    UniqueFd source;
    switch (modes[target]) {
      case StreamMode::Inherit:
        continue;
      case StreamMode::NullDevice: {
        Result<UniqueFd> null = open_fd("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (!null) return fail("spawn_failed");
        source = std::move(*null);
        break;
      }
      case StreamMode::Descriptor: {
        BRIMVALE_ASSIGN_OR_RETURN(UniqueFd raised, raised_copy(launch.streamFds[target], plan.top));
        plan.moves.push_back({raised.get(), target});
        child_ends.push_back(std::move(raised));
        continue;
      }
      case StreamMode::Pipe: {
        BRIMVALE_ASSIGN_OR_RETURN(Pipe p, make_pipe());
        source = std::move(target == 0 ? p.readEnd : p.writeEnd);
        parent_ends[target] = std::move(target == 0 ? p.writeEnd : p.readEnd);
        break;
      }
    }
    BRIMVALE_ASSIGN_OR_RETURN(UniqueFd raised, raised_copy(source.get(), plan.top));
    plan.moves.push_back({raised.get(), target});
    child_ends.push_back(std::move(raised));
  }
  for (const FdMapping& m : launch.extraFds) {
    BRIMVALE_ASSIGN_OR_RETURN(UniqueFd raised, raised_copy(m.parentFd, plan.top));
    plan.moves.push_back({raised.get(), m.childFd});
    child_ends.push_back(std::move(raised));
  }
  BRIMVALE_ASSIGN_OR_RETURN(Pipe report, make_pipe());
  BRIMVALE_ASSIGN_OR_RETURN(UniqueFd report_end, raised_copy(report.writeEnd.get(), plan.top));
  report.writeEnd.reset();

  std::vector<char*> argv;
  argv.reserve(launch.arguments.size() + 2);
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& a : launch.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (launch.environment) {
    envp.reserve(launch.environment->size() + 1);
    for (const std::string& e : *launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  plan.program = launch.program.c_str();
  plan.argv = argv.data();
  plan.envp = launch.environment ? envp.data() : environ;
  plan.reportFd = report_end.get();
  plan.fdLimit = open_file_limit();
  plan.parent = ::getpid();
  if (launch.fileSizeLimit) {
    rlimit current{};
    if (::getrlimit(RLIMIT_FSIZE, &current) != 0) return fail("spawn_failed");
    const rlim_t wanted = static_cast<rlim_t>(*launch.fileSizeLimit);
    const rlim_t limit = current.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, current.rlim_max);
    plan.limitFileSize = true;
    plan.fileSize = rlimit{limit, limit};
  }

  const pid_t pid = ::fork();
  if (pid < 0) return fail("spawn_failed");
  if (pid == 0) exec_child(plan);

  auto state = std::make_unique<State>();
  state->pid = pid;
  ChildProcess child(std::move(state));
  // The report pipe ends without a word when the exec succeeded; a child
  // that could not run its program is reaped here.
  report_end.reset();
  child_ends.clear();
  int error = 0;
  Result<std::size_t> got = read_some(report.readEnd.get(), reinterpret_cast<char*>(&error), sizeof error);
  if (!got || *got != 0) return fail("spawn_failed");  // the child is reaped as it goes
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
    (void)wait();  // only reaps: the child was killed, its status says nothing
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
  (void)wait();  // only reaps: the child was killed, its status says nothing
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
