/*
 * Runs real children, mostly small /bin/sh scripts, through the captured run and the streaming
 * start, and checks what they received and what came back. The scripts report on themselves: they
 * echo their input, arguments or descriptor 3, so the expected strings show what crossed each
 * pipe. The lookup cases build their own PATH from temporary directories and an injected
 * environment. The worker and task cases hold a weak pointer to something the body or the worker
 * owns and wait for it to expire, which shows that the thread has let go. Detached threads cannot
 * be joined, so those cases poll up to a deadline.
 */
#include "rpc/tool_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <memory>
#include <thread>

#include "json/json_text.h"
#include "platform/fd.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// The three null devices matter only to start_tool(), since run_to_end() ignores the modes. The
// arguments hold exactly two entries, "-c" and the script; whatever a test appends after them
// reaches the script as $0, $1 and so on.
ToolCommand shell(std::string script) {
  return ToolCommand{{"/bin/sh", {"-c", std::move(script)}, StreamMode::NullDevice, StreamMode::NullDevice,
                      StreamMode::NullDevice}};
}

using testing::TempDir;

TEST(RunToEnd, ReadsBothStreamsTogetherWhileWritingInput) {
  // The child fills standard error far beyond a pipe's buffer before it
  // reads its input and echoes it: reading one stream to its end first, or
  // writing all input before reading, would deadlock.
  std::string input(3 << 20, 'i');
  // Breaks up the uniform fill so that a lost or reordered chunk shows in the comparison. The
  // letter moves on by 11 at each step, as 4093 % 26 is 11: 'a' at 0, 'l' at 4093, 'w' at 8186.
  for (std::size_t k = 0; k < input.size(); k += 4093) input[k] = static_cast<char>('a' + k % 26);
  auto out = run_to_end(shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; cat; printf end"), input);
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(out->out, input + "end");
  EXPECT_EQ(out->err, std::string(1000000, 'e'));
  EXPECT_TRUE(out->status.success());
}

TEST(RunToEnd, InputIsClosedSoTheChildSeesEndOfFile) {
  // No input and empty input must look the same to the child: wc counts 0 bytes for both and 3 for
  // "abc". wc prints only after end of file, so a stdin left open would hang the run here.
  for (std::optional<std::string_view> input : {std::optional<std::string_view>{},
                                                std::optional<std::string_view>{""},
                                                std::optional<std::string_view>{"abc"}}) {
    auto out = run_to_end(shell("wc -c"), input);
    ASSERT_TRUE(out) << out.error().code;
    EXPECT_EQ(std::stoi(out->out), static_cast<int>(input.value_or("").size()));
  }
}

TEST(RunToEnd, ChildThatIgnoresItsInputStillGivesItsOutput) {
  // 4 MiB is more than a default pipe holds, so the input cannot all be written before the shell
  // exits. A nonzero exit is still a successful run: the code 3 is found in the status, not in the
  // error.
  auto out = run_to_end(shell("printf out; printf err >&2; exit 3"), std::string(4 << 20, 'x'));
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(out->out, "out");
  EXPECT_EQ(out->err, "err");
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
}

TEST(RunToEnd, ProgramThatCannotStartFailsToStart) {
  TempDir dir;
  // Mode 0600 has no execute bit for anyone, so starting the file is refused even when the tests
  // run as root.
  fs::path plain = dir.write_file("curl", "#!/bin/sh\necho hi\n", 0600);
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
  // of ELF would become part of \x7f.
  fs::path garbage = dir.write_file("garbage", "\x7f" "ELF nonsense", 0700);
  for (const std::string& program :
       {plain.string(), garbage.string(), dir.path().string(), (dir.path() / "absent").string()}) {
    ToolCommand cmd{{program, {}, StreamMode::Pipe, StreamMode::Pipe, StreamMode::Pipe}};
    auto out = run_to_end(cmd, std::nullopt);
    ASSERT_FALSE(out) << program;
    EXPECT_EQ(out.error().code, "start_failed") << program;
    auto child = start_tool(cmd);
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error().code, "start_failed") << program;
  }
}

TEST(HeaderPipe, LinesArriveOnDescriptorThreeAndNotInTheArguments) {
  ToolCommand cmd = shell("cat <&3; printf '|%s' \"$@\"");
  // Fills $0. Without it "-H" would become $0 and be missing from "$@", which starts at $1. printf
  // repeats its format for each argument, hence "|-H|@/dev/fd/3".
  cmd.arguments.push_back("sh");
  add_header_pipe(cmd, {"Authorization: Bearer s3cret", "X-B: 2"});
  ASSERT_EQ(cmd.arguments.size(), 5u);
  EXPECT_EQ(cmd.arguments[3], "-H");
  EXPECT_EQ(cmd.arguments[4], "@/dev/fd/3");
  auto out = run_to_end(cmd, std::nullopt);
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(out->out, "Authorization: Bearer s3cret\nX-B: 2\n|-H|@/dev/fd/3");
}

TEST(HeaderPipe, NoLinesMeansNoArgumentsAndNoDescriptorThree) {
  // $$ is the shell's own process id, so the script looks into its own descriptor table.
  ToolCommand cmd = shell("if [ -e /proc/$$/fd/3 ]; then echo open; else echo closed; fi");
  add_header_pipe(cmd, {});
  EXPECT_EQ(cmd.arguments.size(), 2u);
  EXPECT_FALSE(cmd.fd3Input);
  auto out = run_to_end(cmd, std::nullopt);
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(out->out, "closed\n");
}

TEST(HeaderPipe, LargeHeaderBlocksArriveWhole) {
  // Beyond the default pipe size, and beyond what one pipe can hold at all
  // (the captured run writes the rest while the child reads).
  for (std::size_t size : {std::size_t{200000}, std::size_t{3} << 20}) {
    ToolCommand cmd = shell("wc -c <&3");
    add_header_pipe(cmd, {"X-Big: " + std::string(size, 'b')});
    auto out = run_to_end(cmd, std::nullopt);
    ASSERT_TRUE(out) << out.error().code;
    // The 8 extra bytes are the seven of "X-Big: " and the line feed added to each line: 200000
    // gives 200008.
    EXPECT_EQ(std::stoul(out->out), size + 8) << size;
  }
}

TEST(StartTool, StreamsFollowTheModesAndHeadersArrive) {
  // Descriptor 3 is read first, then standard input. The second cat adds nothing, as its pipe is
  // already closed, and "err" goes to the null device, so only the header line is left on standard
  // output.
  ToolCommand cmd = shell("cat <&3; cat; echo err >&2");
  cmd.stdinMode = StreamMode::Pipe;
  cmd.stdoutMode = StreamMode::Pipe;
  cmd.stderrMode = StreamMode::NullDevice;
  add_header_pipe(cmd, {"X-A: 1"});
  auto child = start_tool(cmd);
  ASSERT_TRUE(child) << child.error().code;
  EXPECT_FALSE(child->stdin_pipe().valid());  // closed at once: cat sees end of file
  EXPECT_FALSE(child->stderr_pipe().valid());
  // Reads to end of file before waiting: a child blocked on a full output pipe would not exit.
  auto out = read_all(child->stdout_pipe().get());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "X-A: 1\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(StartTool, KillChildEndsTheChildWithSigkill) {
  // exec replaces the shell by sleep, so the signal hits sleep itself. With a shell in between,
  // sleep could outlive the kill.
  auto child = start_tool(shell("exec sleep 30"));
  ASSERT_TRUE(child) << child.error().code;
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  child->kill();  // already reaped: nothing is signalled
}

TEST(FindTool, CurlAndFfmpegComeFromPathFirstThenTheFallbacks) {
  TempDir dir;
  // Not executable: the lookup takes it all the same; starting it fails.
  fs::path curl = dir.write_file("curl", "", 0400);
  fs::create_directory(dir.path() / "bin");
  fs::create_directory(dir.path() / "bin" / "ffmpeg");  // a directory does not qualify
  // "bin" comes first but holds no curl, so the search has to go on to the second entry to find
  // it.
  std::string path = (dir.path() / "bin").string() + ":" + dir.path().string();
  auto env = fixed_env({{"PATH", path}});
  auto found = find_curl(env);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, curl.string());

  auto noPath = fixed_env({});
  auto fallback = find_curl(noPath);
  // The fallbacks are real system paths, so this is checked only on a machine that has curl there.
  if (fs::is_regular_file("/usr/bin/curl")) {
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, "/usr/bin/curl");
  }
  auto ffmpeg = find_ffmpeg(env);
  // The machine may have an ffmpeg in a fallback directory or none at all. Either result passes,
  // as long as the directory named ffmpeg was not taken.
  if (ffmpeg) EXPECT_NE(*ffmpeg, (dir.path() / "bin" / "ffmpeg").string());
  else EXPECT_EQ(ffmpeg.error().code, "ffmpeg_missing");
}

TEST(FindTool, RelativePathEntriesBecomeAbsolute) {
  TempDir dir;
  dir.write_file("curl", "", 0400);
  std::error_code ec;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // The leading colon makes an empty first entry, which stands for the current directory.
  auto found = find_curl(fixed_env({{"PATH", ":nowhere"}}));
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test early.
  fs::current_path(before, ec);
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::path(*found).is_absolute()) << *found;
  // Compares the files rather than the spelling, as the temporary directory may be reached through
  // a symbolic link.
  EXPECT_TRUE(fs::equivalent(*found, dir.path() / "curl", ec));
}

TEST(StartWorker, RunsTheBodyOnItsOwnThreadAndSurvivesAnException) {
  std::atomic<int> ran{0};
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  // The pointer is moved into the body, which makes the body its only owner: `watch` expires when
  // the body is destroyed, not merely when it has thrown.
  ASSERT_TRUE(start_worker([&ran, keep = std::move(owned)] {
    ran = *keep;
    throw std::runtime_error("worker failure");
  }));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((ran == 0 || !watch.expired()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran, 7);
  EXPECT_TRUE(watch.expired());  // what the body owned is released when it ends
}

TEST(StartTask, AnswersTheTaskIdOrForgetsTheTaskWhenNoWorkerStarts) {
  struct Case {
    const char* name;
    bool starts;             // the starter runs the body, or drops it unrun
    const char* answer;      // the method's answer
    const char* registered;  // the task's state in the registry afterwards
  };
  const Case cases[] = {
      {"started", true, R"({"taskId":"task-1"})", "running"},
      {"no thread", false, "error worker_failed", "missing"},
  };
  for (const Case& c : cases) {
    // A fixed id generator makes the answer text predictable.
    TaskRegistry tasks([] { return std::string("task-1"); });
    auto created = tasks.create_task();
    ASSERT_TRUE(created) << c.name;
    bool ran = false;
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    // Takes the body by value and runs it on the calling thread, so no waiting is needed. On the
    // failing path the body is destroyed unrun when the starter returns.
    const WorkerStarter starter = [&c](std::move_only_function<void()> body) -> Result<void> {
      if (!c.starts) return fail("worker_failed");
      body();
      return {};
    };
    auto answer =
        start_task(tasks, created->id, created->record, [&ran, keep = std::move(owned)] { ran = true; }, starter);
    EXPECT_EQ(answer ? to_json_text(*answer) : "error " + answer.error().code, c.answer) << c.name;
    EXPECT_EQ(ran, c.starts) << c.name;
    EXPECT_TRUE(watch.expired()) << c.name;  // run or not, the body and what it owned are gone
    auto snapshot = tasks.task_snapshot(created->id);
    ASSERT_TRUE(snapshot) << c.name;
    // "running" is right for the started case: a body that returns normally has to end its task
    // itself, and this one does not. A forgotten task still gives a snapshot, with the state
    // "missing".
    EXPECT_EQ(snapshot->get("state").as_text().value_or(""), c.registered) << c.name;
  }
}

// A body that ends by an exception (out of memory in the middle of its
// work) still ends its task, on a real worker thread, so the update methods
// are not kept busy by a task nobody will finish; one that already ended
// its task keeps that end.
TEST(StartTask, ABodyThatThrowsEndsItsTaskWithAnError) {
  struct Case {
    const char* name;
    std::function<void(TaskRecord&)> body;
    const char* snapshot;
  };
  // Throwing 42 shows that the catch is not limited to std::exception, and the 5 bytes set before
  // it stay in the snapshot. In the last row the result 1 outlives the later exception.
  const Case cases[] = {
      {"out of memory", [](TaskRecord&) { throw std::bad_alloc(); },
       R"({"bytesDone":0,"bytesTotal":0,"error":"worker_failed","result":null,"state":"error"})"},
      {"any exception", [](TaskRecord& t) { t.set_bytes_done(5); throw 42; },
       R"({"bytesDone":5,"bytesTotal":0,"error":"worker_failed","result":null,"state":"error"})"},
      {"after its end", [](TaskRecord& t) { t.finish(JsonValue(1)); throw std::runtime_error("late"); },
       R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":1,"state":"done"})"},
  };
  for (const Case& c : cases) {
    TaskRegistry tasks;
    auto created = tasks.create_task();
    ASSERT_TRUE(created) << c.name;
    std::weak_ptr<TaskRecord> watch = created->record;
    // Taken before the record is moved away. The body captures this plain pointer so that neither
    // it nor the test counts as an owner of the record.
    TaskRecord* record = created->record.get();
    ASSERT_TRUE(start_task(tasks, created->id, std::move(created->record), [record, &c] { c.body(*record); }))
        << c.name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      auto snapshot = tasks.task_snapshot(created->id);
      ASSERT_TRUE(snapshot) << c.name;
      seen = to_json_text(*snapshot);
      if (snapshot->get("state").as_text() != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(seen, c.snapshot) << c.name;
    EXPECT_EQ(tasks.any_task_running(), false) << c.name;
    // Drops the registry's hold on the record, so that only the worker could still keep it alive
    // in the wait below.
    ASSERT_TRUE(tasks.forget_task(created->id));
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watch.expired()) << c.name;  // the worker let go of the record
  }
}

// Any text but NUL survives curl's config quoting; the real curl reading
// such lines is shown by the upload tests.
TEST(CurlConfig, ValuesAreQuotedAsCurlUndoesThem) {
  // The row "a\" matters most: with its backslash left single, the closing quotation mark would be
  // read as escaped. '#', '=' and '@' need no escape inside the quotes.
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"plain", "header = \"plain\"\n"},
      {"", "header = \"\"\n"},
      {"a\"b", "header = \"a\\\"b\"\n"},
      {"a\\", "header = \"a\\\\\"\n"},
      {"t\tn\nr\rv\v", "header = \"t\\tn\\nr\\rv\\v\"\n"},
      {"# = @x", "header = \"# = @x\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(curl_config_line("header", c.value), c.line) << c.value;

  ToolCommand command;
  // An empty config must leave the command untouched, with fd3Input unset rather than holding an
  // empty string.
  add_config_pipe(command, "");
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_FALSE(command.fd3Input.has_value());
  add_config_pipe(command, curl_config_line("form-string", "k=v"));
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"--config", "/dev/fd/3"}));
  EXPECT_EQ(command.fd3Input, "form-string = \"k=v\"\n");
}

TEST(ToolRunner, FixedHeaderTexts) {
  // The version is part of the expected text, so a new helper version changes this line too.
  EXPECT_EQ(user_agent_header(), "User-Agent: Brimvale-Resolve/1.0.7");
  EXPECT_EQ(kAcceptJsonHeader, "Accept: application/json");
}

}  // namespace
}  // namespace brimvale
