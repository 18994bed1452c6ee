#include "rpc/tool_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "platform/build_config.h"
#include "platform/fd.h"
#include "platform/find_tool.h"

namespace brimvale {
namespace {

constexpr std::array<std::string_view, 3> kCurlFallbacks{"/usr/bin", "/bin", "/usr/local/bin"};
constexpr std::array<std::string_view, 3> kFfmpegFallbacks{"/opt/homebrew/bin", "/usr/local/bin",
                                                           "/usr/bin"};
constexpr int kHeaderFd = 3;

// The one failure http.request tells apart: curl is there but cannot run.
std::unexpected<Error> start_failed() { return fail(ErrorKind::StartFailed, "start_failed"); }

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes what the pipe takes without blocking; returns the bytes written,
// or nothing on an error other than a full pipe.
std::optional<std::size_t> write_some(int fd, std::string_view data) {
  while (true) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

// The pipe whose read end becomes the child's descriptor 3. As much of the
// data as the pipe holds is written before the child starts (the pipe is
// enlarged for more than the default 64 KiB); `rest` is what did not fit.
// Once everything is in, the write end is closed, so the child reads the
// lines and then end of file.
struct HeaderPipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  std::string_view rest;
};

Result<HeaderPipe> prepare_header_pipe(std::string_view data) {
  auto pipe = make_pipe();
  if (!pipe) return start_failed();
  HeaderPipe hp{std::move(pipe->readEnd), std::move(pipe->writeEnd), data};
  if (data.size() > 65536) {
    // Best effort: the default limit for a pipe is 1 MiB.
    ::fcntl(hp.writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
  }
  if (!set_nonblocking(hp.writeEnd.get())) return start_failed();
  auto n = write_some(hp.writeEnd.get(), data);
  if (!n) return start_failed();
  hp.rest.remove_prefix(*n);
  if (hp.rest.empty()) hp.writeEnd.reset();
  return hp;
}

// Blocks SIGPIPE on this thread while a child's input pipes are written, so
// a child that exits without reading them gives EPIPE instead of ending the
// process (the helper ignores SIGPIPE anyway; this keeps the runner safe in
// any process). A SIGPIPE raised meanwhile is taken off again.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
    wasPending_ = pending();
  }
  ~SigpipeBlocked() {
    if (!wasPending_ && pending()) {
      timespec zero{0, 0};
      sigtimedwait(&pipeSet_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_ = false;
};

// One descriptor of the captured run's poll loop.
struct Writer {
  UniqueFd* fd;
  std::string_view rest;
};
struct Reader {
  UniqueFd* fd;
  std::string* into;
};

// Feeds the writers and drains the readers until both readers reach end of
// file. A writer that fails is closed and its rest dropped; a reader that
// fails fails the run.
Result<void> pump(std::array<Writer, 2> writers, std::array<Reader, 2> readers) {
  for (Writer& w : writers) {
    if (w.fd->valid() && (w.rest.empty() || !set_nonblocking(w.fd->get()))) w.fd->reset();
  }
  std::array<char, 65536> buffer;
  while (readers[0].fd->valid() || readers[1].fd->valid()) {
    std::array<pollfd, 4> fds{};
    std::array<int, 4> slot{};  // 0-1 writers, 2-3 readers
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (writers[i].fd->valid()) fds[n] = {writers[i].fd->get(), POLLOUT, 0}, slot[n++] = i;
      if (readers[i].fd->valid()) fds[n] = {readers[i].fd->get(), POLLIN, 0}, slot[n++] = 2 + i;
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("wait_failed");
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (slot[k] < 2) {
        Writer& w = writers[slot[k]];
        auto written = write_some(w.fd->get(), w.rest);
        if (!written) {
          w.fd->reset();  // the child closed its end: the rest is dropped
          continue;
        }
        w.rest.remove_prefix(*written);
        if (w.rest.empty()) w.fd->reset();
        continue;
      }
      Reader& r = readers[slot[k] - 2];
      ssize_t got = ::read(r.fd->get(), buffer.data(), buffer.size());
      if (got > 0) {
        r.into->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        r.fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail("wait_failed");
      }
    }
  }
  for (Writer& w : writers) w.fd->reset();
  return {};
}

}  // namespace

std::string user_agent_header() {
  std::string h = "User-Agent: Brimvale-Resolve/";
  h += version_text();
  return h;
}

Result<std::string> find_curl(const EnvLookup& env) {
  auto path = find_tool("curl", kCurlFallbacks, env);
  if (!path) return fail("curl_missing");
  return path->string();
}

Result<std::string> find_ffmpeg(const EnvLookup& env) {
  auto path = find_tool("ffmpeg", kFfmpegFallbacks, env);
  if (!path) return fail("ffmpeg_missing");
  return path->string();
}

void add_header_pipe(ToolCommand& command, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  command.arguments.push_back("-H");
  command.arguments.push_back("@/dev/fd/3");
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  command.fd3Input = std::move(text);
}

std::string curl_config_line(std::string_view option, std::string_view value) {
  std::string line(option);
  line += " = \"";
  for (char c : value) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '"': line += "\\\""; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\v': line += "\\v"; break;
      default: line += c;
    }
  }
  line += "\"\n";
  return line;
}

void add_config_pipe(ToolCommand& command, std::string config) {
  if (config.empty()) return;
  command.arguments.push_back("--config");
  command.arguments.push_back("/dev/fd/3");
  command.fd3Input = std::move(config);
}

Result<ToolOutput> run_to_end(const ToolCommand& command, std::optional<std::string_view> input) {
  SigpipeBlocked sigpipe;
  ToolCommand launch = command;
  launch.stdinMode = launch.stdoutMode = launch.stderrMode = StreamMode::Pipe;
  HeaderPipe headers;
  if (command.fd3Input) {
    BRIMVALE_ASSIGN_OR_RETURN(headers, prepare_header_pipe(*command.fd3Input));
    launch.extraFds.push_back({kHeaderFd, headers.readEnd.get()});
  }
  auto child = ChildProcess::start(launch);
  if (!child) return start_failed();
  headers.readEnd.reset();

  ToolOutput output;
  std::array<Writer, 2> writers{Writer{&child->stdin_pipe(), input.value_or(std::string_view{})},
                                Writer{&headers.writeEnd, headers.rest}};
  std::array<Reader, 2> readers{Reader{&child->stdout_pipe(), &output.out},
                                Reader{&child->stderr_pipe(), &output.err}};
  // On a failure the child is dropped here, which kills and reaps it.
  BRIMVALE_TRY(pump(writers, readers));
  auto status = child->wait();
  if (!status) return fail("wait_failed");
  output.status = *status;
  return output;
}

Result<ChildProcess> start_tool(const ToolCommand& command) {
  ToolCommand launch = command;
  HeaderPipe headers;
  if (command.fd3Input) {
    BRIMVALE_ASSIGN_OR_RETURN(headers, prepare_header_pipe(*command.fd3Input));
    if (!headers.rest.empty()) return start_failed();
    launch.extraFds.push_back({kHeaderFd, headers.readEnd.get()});
  }
  auto child = ChildProcess::start(launch);
  if (!child) return start_failed();
  child->stdin_pipe().reset();
  return std::move(*child);
}

Result<void> start_worker(std::move_only_function<void()> body) {
  try {
    std::thread([work = std::move(body)]() mutable noexcept {
      try {
        work();
      } catch (...) {
        // A worker's failure must not end the helper; the body reports its
        // own outcome into its task record.
      }
    }).detach();
  } catch (const std::system_error&) {
    return fail("worker_failed");
  }
  return {};
}

RpcOutcome start_task(TaskRegistry& tasks, const std::string& taskId, std::shared_ptr<TaskRecord> task,
                      std::move_only_function<void()> body, const WorkerStarter& start) {
  auto guarded = [task = std::move(task), work = std::move(body)]() mutable {
    try {
      work();
    } catch (...) {
      // The body could not say how it ended; its task must still end.
      try {
        task->fail_if_running("worker_failed");
      } catch (...) {
      }
    }
    task.reset();
  };
  if (!start(std::move(guarded))) {
    (void)tasks.forget_task(taskId);  // the start failure is what the caller hears
    return fail("worker_failed");
  }
  return object_from_pairs({{"taskId", JsonValue(taskId)}});
}

}  // namespace brimvale
