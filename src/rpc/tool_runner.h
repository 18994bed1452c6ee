// The tool runner: finding curl and ffmpeg, starting them as children, the
// three ways their output is collected, worker threads and cancellation.
//
// A child is described by a ToolCommand (platform/child_process.h) and is
// always started from the absolute path the lookup returned, with an
// argument vector (no shell, no quoting, no second PATH search). It
// inherits the helper's environment and working directory. The tool
// methods set each standard stream to StreamMode::NullDevice or
// StreamMode::Pipe (a pipe held by the helper); none inherits a stream.
// SIGPIPE is reset to its default in the child.
//
// Header lines on descriptor 3. Request headers chosen by the panel often
// carry bearer tokens, and every local user can read a child's argument
// vector (ps, /proc/<pid>/cmdline). So they never go on the command line:
// add_header_pipe() appends the pair "-H", "@/dev/fd/3" to the arguments
// and keeps the lines in ToolCommand::fd3Input; when the child starts, its
// descriptor 3 is the read end of a pipe holding exactly those lines (each
// ended by a line feed, in order), whose write end the helper has closed.
// curl reads header lines from the file named after "@". Both run_to_end()
// and start_tool() do this. add_config_pipe() gives curl a config file
// there instead ("--config", "/dev/fd/3"), for the upload, whose form
// fields may be keys too.
//
//   ToolCommand cmd{*curl, {"-sS", "--max-time", "30"}, StreamMode::Pipe,
//                   StreamMode::Pipe, StreamMode::Pipe};
//   add_header_pipe(cmd, {"Authorization: Bearer abc"});
//   cmd.arguments.push_back(url);
//   auto out = run_to_end(cmd, body);           // http.request style
//
//   auto child = start_tool(cmd);               // worker style
//   ... child->stderr_pipe(), child->try_wait(), child->kill() ...
//
// Error codes of this file: "curl_missing", "ffmpeg_missing" (lookups),
// "start_failed" of kind ErrorKind::StartFailed (the child could not be
// created: not executable, not a program, header lines larger than a pipe
// holds, ...), "wait_failed"
// (collecting the output or the exit status failed), "worker_failed" (no
// thread could be created). Each method maps these to its own codes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/result.h"
#include "rpc/rpc_error.h"
#include "rpc/task_registry.h"

namespace brimvale {

// A child the tool runner starts: how ChildProcess starts it, and the
// text it is to read on its descriptor 3 (then end of file): header lines
// or a curl config, which the runner hands over in a pipe of their own.
struct ToolCommand : ChildLaunch {
  std::optional<std::string> fd3Input;
};

// "User-Agent: Brimvale-Resolve/" + the helper's version.
std::string user_agent_header();
// "Accept: application/json".
inline constexpr std::string_view kAcceptJsonHeader = "Accept: application/json";

// Absolute path of curl: PATH, then /usr/bin, /bin, /usr/local/bin.
// Fails with "curl_missing".
Result<std::string> find_curl(const EnvLookup& env = process_env());
// Absolute path of ffmpeg: PATH, then /opt/homebrew/bin, /usr/local/bin,
// /usr/bin. Fails with "ffmpeg_missing".
Result<std::string> find_ffmpeg(const EnvLookup& env = process_env());

// Appends "-H", "@/dev/fd/3" to the arguments and puts `lines`, each ended
// by a line feed, into fd3Input. Does nothing when `lines` is empty. The
// lines must hold no CR, LF or NUL (header_lines() guarantees that).
void add_header_pipe(ToolCommand& command, const std::vector<std::string>& lines);

// One line of a curl config file (read with --config): `option = "value"`
// and a line feed, with the value quoted as curl undoes it (a backslash
// and a quotation mark escaped by a backslash; tab, LF, CR and VT as \t,
// \n, \r, \v), so any text without NUL is taken literally. `option` is
// a long option name without its dashes ("header", "form-string").
std::string curl_config_line(std::string_view option, std::string_view value);

// Appends "--config", "/dev/fd/3" to the arguments and puts `config` (lines
// of curl_config_line) into fd3Input: curl reads those options in place of
// the pair, so values that must not be seen in the argument vector (a
// form field holding a key) never appear there. Does nothing when `config`
// is empty. A command carries either this or add_header_pipe(), not both.
void add_config_pipe(ToolCommand& command, std::string config);

struct ToolOutput {
  ExitStatus status;
  std::string out;  // everything the child wrote to standard output
  std::string err;  // everything it wrote to standard error
};

// Captured run: starts the child with all three streams as pipes (the
// command's stream modes are ignored), writes `input` (if any) to its
// standard input and closes it, reads standard output and standard error
// together until both end (a child filling either pipe never stalls), and
// waits for the exit. An error writing the input is ignored (the child may
// exit without reading it). Fails with "start_failed" or "wait_failed".
// Blocks until the child has closed both output streams and exited: bound
// the child by its own time limit (curl's --max-time).
Result<ToolOutput> run_to_end(const ToolCommand& command, std::optional<std::string_view> input);

// Starts the child with the command's stream modes and returns it at once;
// the caller reads the pipes (ChildProcess::stdout_pipe(), stderr_pipe())
// and waits (wait(), try_wait()). A stdin pipe is closed at once, so the
// child sees end of file. Fails with "start_failed".
Result<ChildProcess> start_tool(const ToolCommand& command);

// Runs `body` on a new detached thread and returns at once. An exception
// leaving the body is caught at the top of the thread (the process goes
// on). Fails with "worker_failed" when the thread cannot be created; the
// body has then not run and was destroyed, so whatever it owned (a task
// handle, an operation unit) is released.
Result<void> start_worker(std::move_only_function<void()> body);

using WorkerStarter = std::function<Result<void>(std::move_only_function<void()>)>;

// The last step of every method that starts a long task: runs `body` as the
// worker of the task `taskId` (record `task`), which `tasks` has just
// created, and answers {"taskId": taskId}. When `start` cannot start it (the
// body was then destroyed unrun), the task is forgotten and the answer is
// "worker_failed". A body that ends by an exception (out of memory, say)
// leaves the task "error" with "worker_failed" if it was still running, so
// it never stays "running" and later update calls are not refused as busy.
// `start` is start_worker() but in tests.
RpcOutcome start_task(TaskRegistry& tasks, const std::string& taskId, std::shared_ptr<TaskRecord> task,
                      std::move_only_function<void()> body, const WorkerStarter& start = start_worker);

}  // namespace brimvale
