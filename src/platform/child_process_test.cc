// ctest-label: threads
#include "platform/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

ChildLaunch shell(std::string script) {
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.arguments = {"-c", std::move(script)};
  return launch;
}

ExitStatus run(const ChildLaunch& launch) {
  auto child = ChildProcess::start(launch);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  return status ? *status : ExitStatus{};
}

std::string read_to_end(UniqueFd& fd) {
  auto text = read_all(fd.get());
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// A signal mask line of a child's /proc/self/status ("SigIgn", "SigBlk"):
// hexadecimal, with bit (signal - 1) set for each signal in it.
unsigned long long child_signal_mask(const std::string& field) {
  ChildLaunch launch;
  launch.program = "/bin/grep";
  launch.arguments = {"^" + field + ":", "/proc/self/status"};
  launch.stdoutMode = StreamMode::Pipe;
  auto child = ChildProcess::start(launch);
  EXPECT_TRUE(child.has_value());
  if (!child) return ~0ull;
  const std::string line = read_to_end(child->stdout_pipe());
  EXPECT_TRUE(child->wait()->success()) << line;
  return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
}

TEST(ChildProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {true, 0, 0}},
      {"exit 3", {true, 3, 0}},
      {"exit 255", {true, 255, 0}},
      {"kill -TERM $$", {false, 0, SIGTERM}},
  };
  for (const Case& c : cases) {
    ExitStatus got = run(shell(c.script));
    EXPECT_EQ(got, c.expected) << c.script;
    EXPECT_EQ(got.success(), c.expected.exited && c.expected.code == 0) << c.script;
  }
}

TEST(ChildProcessTest, ArgumentsArePassedVerbatimWithoutAShell) {
  ChildLaunch launch;
  launch.program = "/bin/echo";
  launch.arguments = {"a b", "$HOME", "*", "'q'", ""};
  launch.stdoutMode = StreamMode::Pipe;
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(read_to_end(child->stdout_pipe()), "a b $HOME * 'q' \n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcessTest, RefusesWhatCannotBeStarted) {
  testing::TempDir tmp;
  const std::string not_executable = tmp.write_file("script", "#!/bin/sh\nexit 0\n", 0644).native();
  const std::string not_a_program = tmp.write_file("garbage", "\x7f" "ELF garbage", 0755).native();
  ChildLaunch cases[7];
  cases[0].program = "sh";                   // not absolute: no PATH search
  cases[1].program = "/nonexistent/program"; // missing
  cases[2].program = not_executable;
  cases[3].program = "/bin/echo";
  cases[3].arguments = {std::string("a\0b", 3)};  // would be cut at the NUL
  cases[4].program = "/bin/true";
  cases[4].extraFds = {{1, 0}};             // standard streams are set by mode
  cases[5].program = not_a_program;
  cases[6].program = "/bin/true";
  cases[6].stdoutMode = StreamMode::Descriptor;  // with no descriptor named
  for (const ChildLaunch& launch : cases) {
    auto child = ChildProcess::start(launch);
    ASSERT_FALSE(child.has_value()) << launch.program;
    EXPECT_EQ(child.error().code, "spawn_failed");
  }
}

TEST(ChildProcessTest, StreamsFromDescriptorsAndAGivenEnvironment) {
  testing::TempDir tmp;
  auto out = open_fd(tmp / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(out.has_value());
  ChildLaunch launch = shell("printf '%s|%s' \"$ONLY\" \"${HOME-unset}\"; echo err >&2");
  launch.stdoutMode = StreamMode::Descriptor;
  launch.stderrMode = StreamMode::Descriptor;
  launch.streamFds[1] = out->get();
  launch.streamFds[2] = out->get();
  launch.environment = std::vector<std::string>{"ONLY=this"};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->wait()->success());
  EXPECT_TRUE(out->valid());  // the parent keeps its descriptor
  EXPECT_EQ(tmp.read_file("out"), "this|unseterr\n");
}

TEST(ChildProcessTest, PipesCarryInputAndBothOutputs) {
  ChildLaunch launch = shell("cat; echo err >&2");
  launch.stdinMode = StreamMode::Pipe;
  launch.stdoutMode = StreamMode::Pipe;
  launch.stderrMode = StreamMode::Pipe;
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "hello\n"));
  child->stdin_pipe().reset();  // the child sees end of file
  EXPECT_EQ(read_to_end(child->stdout_pipe()), "hello\n");
  EXPECT_EQ(read_to_end(child->stderr_pipe()), "err\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcessTest, NullDeviceStreams) {
  // Reading stdin gives end of file at once; output goes nowhere.
  ChildLaunch launch = shell("if read x; then exit 1; fi; echo out; echo err >&2");
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->stdin_pipe().valid());
  EXPECT_FALSE(child->stdout_pipe().valid());
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcessTest, ExtraDescriptorIsMappedIntoTheChild) {
  auto data = make_pipe();
  ASSERT_TRUE(data.has_value());
  ChildLaunch launch = shell("cat <&3");
  launch.stdoutMode = StreamMode::Pipe;
  launch.extraFds = {{3, data->readEnd.get()}};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  data->readEnd.reset();  // the child holds its own copy
  ASSERT_TRUE(write_all(data->writeEnd.get(), "via fd 3"));
  data->writeEnd.reset();
  EXPECT_EQ(read_to_end(child->stdout_pipe()), "via fd 3");
  EXPECT_TRUE(child->wait()->success());
}

// Runs `launch` and returns what it printed.
std::string child_descriptors(ChildLaunch launch) {
  launch.stdoutMode = StreamMode::Pipe;
  auto child = ChildProcess::start(launch);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  std::string text = read_to_end(child->stdout_pipe());
  EXPECT_TRUE(child->wait()->success());
  return text;
}

TEST(ChildProcessTest, NoParentDescriptorLeaksIntoTheChild) {
  // Descriptors of every kind the helper opens, plus one opened without
  // close-on-exec as a library might do.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  testing::TempDir tmp;
  auto file = open_fd(tmp.write_file("f", "x"), O_RDONLY);
  ASSERT_TRUE(file.has_value());
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(sock.valid() && careless.valid());

  // The shell lists its own descriptor table. The directory descriptor the
  // glob used is closed again by the time each entry is tested.
  const char* script =
      "cd /proc/$$/fd && for f in *; do if [ -e \"$f\" ]; then printf '%s ' \"$f\"; fi; done";
  EXPECT_EQ(child_descriptors(shell(script)), "0 1 2 ");

  ChildLaunch with_extra = shell(script);
  with_extra.extraFds = {{3, pipe->readEnd.get()}};
  EXPECT_EQ(child_descriptors(with_extra), "0 1 2 3 ");
}

// The helper ignores SIGPIPE and SIGXFSZ; its children get the default
// action of each back, so that a child writing into a closed pipe or past
// its file-size limit ends as it would when started from a shell.
TEST(ChildProcessTest, IgnoredSignalsAreDefaultInTheChild) {
  testing::TempDir dir;
  struct Case {
    int signal;
    const char* script;  // ended by the signal when it has its default action
    bool pipeClosed;     // the script's standard output is a closed pipe
  };
  const Case cases[] = {
      {SIGPIPE, "while :; do echo x; done", true},
      {SIGXFSZ, "ulimit -f 1 && exec head -c 65536 /dev/zero > big", false},
  };
  for (const Case& c : cases) {
    struct sigaction old{};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(c.signal, &ignore, &old), 0);
    const unsigned long long ignored = child_signal_mask("SigIgn");
    ChildLaunch launch = shell(std::string("cd '") + dir.path().c_str() + "' && " + c.script);
    if (c.pipeClosed) launch.stdoutMode = StreamMode::Pipe;
    auto child = ChildProcess::start(launch);
    ::sigaction(c.signal, &old, nullptr);
    EXPECT_EQ(ignored & (1ull << (c.signal - 1)), 0u) << c.signal;
    ASSERT_TRUE(child.has_value());
    if (c.pipeClosed) child->stdout_pipe().reset();
    EXPECT_EQ(*child->wait(), (ExitStatus{false, 0, c.signal})) << c.script;
  }
}

// A child given a file-size limit cannot write a file past it: the write
// that would cross it fails (EFBIG), the child is not killed by SIGXFSZ, and
// the file ends exactly at the limit. Without a limit nothing is changed.
TEST(ChildProcessTest, FileSizeLimitStopsWritesAtTheLimit) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "out").native();
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uintmax_t size;
    int exitCode;  // of head, whose write fails at the limit
  } cases[] = {{1001, 1001, 1}, {0, 0, 1}, {std::nullopt, 100000, 0}};
  for (const Case& c : cases) {
    ChildLaunch writer = shell("head -c 100000 /dev/zero > '" + file + "' 2>/dev/null");
    writer.fileSizeLimit = c.limit;
    EXPECT_EQ(run(writer), (ExitStatus{true, c.exitCode, 0})) << c.limit.value_or(~0ull);
    EXPECT_EQ(std::filesystem::file_size(file), c.size) << c.limit.value_or(~0ull);
  }
}

// The helper blocks the signals it reads through a signalfd; its children
// must not inherit that.
TEST(ChildProcessTest, NoSignalIsBlockedInTheChild) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigset_t old;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  const unsigned long long blocked = child_signal_mask("SigBlk");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(blocked, 0u);
}

// A child dies with the thread that started it, so none runs on after the
// helper has gone, even when the helper was killed outright.
TEST(ChildProcessTest, ChildEndsWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread starter([&] {
    ChildLaunch launch;
    launch.program = "/bin/sleep";
    launch.arguments = {"30"};
    auto started = ChildProcess::start(launch);
    if (started) child.emplace(std::move(*started));
  });
  starter.join();
  ASSERT_TRUE(child.has_value());
  const auto before = std::chrono::steady_clock::now();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{false, 0, SIGKILL}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST(ChildProcessTest, TryWaitKillAndRepeatedWaits) {
  ChildLaunch launch;
  launch.program = "/bin/sleep";
  launch.arguments = {"30"};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  child->kill();
  std::optional<ExitStatus> done;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value());
    done = *polled;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (ExitStatus{false, 0, SIGKILL}));
  // Once collected, the status stays and kill sends nothing.
  child->kill();
  EXPECT_EQ(*child->wait(), *done);
  EXPECT_EQ(**child->try_wait(), *done);
}

TEST(ChildProcessTest, KillFromAnotherThreadEndsABlockingWait) {
  ChildLaunch launch;
  launch.program = "/bin/sleep";
  launch.arguments = {"30"};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child.has_value());
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child->kill();
  });
  auto status = child->wait();
  killer.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcessTest, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    ChildLaunch launch;
    launch.program = "/bin/sleep";
    launch.arguments = {"30"};
    auto child = ChildProcess::start(launch);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Reaped: the number is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace brimvale
