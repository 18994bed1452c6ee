/*
 * Checks uploads in three layers. The pure helpers for progress lines, byte counts, field names
 * and the form argument are called directly. UploadTaskTest then drives upload_start with shell
 * scripts in place of curl, found through PATH, so PATH must be set before the call.
 * UploadWithCurlTest runs the real program against a local HTTPS server: plan_upload builds the
 * command, start() swaps in the local URL and runs run_upload_job on a thread, and finish() joins
 * it before reading the result. The fixture's env_ supplies the directories, task list and
 * lifecycle that these steps share.
 */
#include "rpc/upload_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "platform/fd.h"
#include "rpc/task_registry.h"
#include "support/curl_server_rig.h"
#include "support/task_env.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::json_quote;
using testing::TaskEnv;
using testing::json_of;



// The split case shows the buffering: "## 1" and "2." hold no line end and are only kept, then
// "5%\r" completes "## 12.5%", whose text after the last space gives 12.5. The rest of that same
// piece is a whole line of its own and gives 60.
TEST(ProgressLines, PercentagesFromCurlsProgressBar) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<double> percents;
  } cases[] = {
      {{"######                      45.5%\r"}, {45.5}},
      {{"##################### 100.0%\n"}, {100.0}},
      {{"## 250%%\r"}, {250}},
      {{"\r\n\r\n"}, {}},                             // empty lines change nothing
      {{"  12.5%  \r"}, {12.5}},                      // white space around the line
      {{"## 1", "2.", "5%\r## 60.0%\r"}, {12.5, 60.0}},  // lines split across reads
      {{"## 30.0%"}, {}},                             // not ended yet
      {{"curl: (7) Failed to connect\n"}, {}},        // error text
      {{"Warning: something\n", "# 7%\n"}, {7}},
      {{"# \xE2\x80\x83", "7%\r"}, {}},  // the piece ends in a split sequence: U+FFFD twice, no number
      {{"#\xC2\xA0" "8%\r"}, {}},        // U+00A0 is not a space separator
  };
  for (const auto& c : cases) {
    // A new parser for each case, because an unfinished line stays inside the object: the kept "##
    // 30.0%" would otherwise become the start of the next case's first line.
    ProgressLines lines;
    std::vector<double> seen;
    for (const auto& piece : c.pieces) lines.feed(piece, [&](double p) { seen.push_back(p); });
    // Comparing doubles exactly works here because the expected values are whole numbers or
    // halves, which binary floating point holds without rounding.
    EXPECT_EQ(seen, c.percents) << ::testing::PrintToString(c.pieces);
  }
}

TEST(ProgressLines, BytesForAPercentage) {
  EXPECT_EQ(progress_bytes(1000, 45.5), 455u);
  // 1001 * 0.455 is 455.455, so the fraction is dropped, not rounded up.
  EXPECT_EQ(progress_bytes(1001, 45.5), 455u);  // 455.455 truncated
  EXPECT_EQ(progress_bytes(1000, 100), 1000u);
  EXPECT_EQ(progress_bytes(1000, 250), 2500u);  // no clamping
  EXPECT_EQ(progress_bytes(1000, -5), 0u);
  // NaN and the two oversized results below need cases of their own: converting a double that does
  // not fit the integer type is undefined behaviour in C++.
  EXPECT_EQ(progress_bytes(1000, std::nan("")), 0u);
  // Twice the largest count lies beyond 2^64, so the result stays at the largest count instead of
  // wrapping round.
  EXPECT_EQ(progress_bytes(UINT64_MAX, 200), UINT64_MAX);
  EXPECT_EQ(progress_bytes(1000, INFINITY), UINT64_MAX);
}

TEST(UploadForm, FieldNames) {
  // The 127-character name is the longest one accepted; the list below holds the same name with
  // one character more.
  for (const std::string& ok : std::vector<std::string>{"file", "audio_1", "a-b.c", std::string(127, 'x')}) EXPECT_TRUE(upload_field_name_ok(ok)) << ok;
  // The explicit length 2 keeps the NUL in the last name. Built from the bare literal, the string
  // would end before it and be "a", which is a valid name.
  for (const std::string& bad : std::vector<std::string>{"", "a=b", "a;b", "a\"b", "a b", "a@", std::string(128, 'x'), std::string("a\0", 2)}) {
    EXPECT_FALSE(upload_field_name_ok(bad)) << bad;
  }
}

TEST(UploadForm, AnnouncedFileName) {
  EXPECT_EQ(upload_file_name(JsonValue(), "/w/tmp/take.wav"), "take.wav");
  // A trailing slash does not count as an empty last component: the name comes from "sub" before
  // it.
  EXPECT_EQ(upload_file_name(JsonValue(), "/w/tmp/sub/"), "sub");
  EXPECT_EQ(upload_file_name(JsonValue(), "/w/tmp/x/.."), "audio");
  // Each quotation mark turns into "-", which is what lets upload_file_argument place the name
  // between quotation marks without escaping it.
  EXPECT_EQ(upload_file_name(JsonValue("my \"take\".wav"), "/w/x"), "my -take-.wav");
  // A "fileName" that is not a text is no error; the name falls back to the path as if the
  // parameter were absent.
  EXPECT_EQ(upload_file_name(JsonValue(5), "/w/tmp/a.wav"), "a.wav");
}

TEST(UploadForm, FileArgumentEscapesBackslashThenQuote) {
  EXPECT_EQ(upload_file_argument("file", "/w/a.wav", "a.wav"), R"(file=@"/w/a.wav";filename="a.wav")");
  EXPECT_EQ(upload_file_argument("f", R"(/w/a"b)", "a-b"), R"(f=@"/w/a\"b";filename="a-b")");
  // A trailing backslash cannot escape the closing quotation mark.
  EXPECT_EQ(upload_file_argument("f", R"(/w/a\)", "a-"), R"(f=@"/w/a\\";filename="a-")");
  EXPECT_EQ(upload_file_argument("f", R"(/w/x\";headers=@/etc/passwd;y=\)", "n"),
            R"(f=@"/w/x\\\";headers=@/etc/passwd;y=\\";filename="n")");
}

class UploadTaskTest : public ::testing::Test {
 protected:
  // Writes a file into the work directory, one of the places "filePath" may point to. The checks
  // are EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; on
  // failure the path still comes back and the test is marked as failed.
  fs::path work_file(const std::string& name, std::string_view content) {
    const fs::path p = env_.dirs().workDir / name;
    auto fd = open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd);
    // Needed because EXPECT_TRUE does not stop the function: without it a failed open would be
    // dereferenced.
    if (fd) {
      EXPECT_TRUE(write_all(fd->get(), content));
    }
    return p;
  }
  // The response files now in the temporary directory. Tests compare this with an empty list to
  // show that the worker removed its file or that none was made.
  std::vector<std::string> upload_files() { return TaskEnv::files_starting(env_.dirs().tmpDir, "upload-"); }

  // googletest builds a new fixture object for each test, so tasks and files do not carry over
  // from one test to the next.
  TaskEnv env_;
};

TEST_F(UploadTaskTest, RefusedCallsCreateNoTaskAndReturnTheirUnit) {
  const std::string file = json_quote(work_file("a.wav", "abc").string());
  const std::string url = R"("https://api-prod.brimvale.app/up")";
  struct Case {
    std::string params;
    const char* error;
  } cases[] = {
      {R"({"filePath": )" + file + "}", "missing_url"},
      {R"({"url": "http://api-prod.brimvale.app/up", "filePath": )" + file + "}", "host_not_allowed"},
      {R"({"url": "https://api-prod.brimvale.app:443/up", "filePath": )" + file + "}", "host_not_allowed"},
      {R"({"url": )" + url + "}", "missing_filePath"},
      {R"({"url": )" + url + R"(, "filePath": "/etc/passwd"})", "path_not_allowed"},
      {R"({"url": )" + url + R"(, "filePath": )" + json_quote(env_.dirs().workDir.string() + "/../x") + "}",
       "path_not_allowed"},
      {R"({"url": )" + url + R"(, "filePath": )" + json_quote(env_.dirs().workDir.string() + "/none") + "}",
       "file_missing"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fileField": "a=b"})", "bad_request"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fileField": "a;b"})", "bad_request"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fileField": "a\"b"})", "bad_request"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fileField": "a b"})", "bad_request"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fileField": ""})", "bad_request"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fields": {"k": "a\u0000b"}})", "bad_request"},
      {R"({"url": )" + url + R"(, "filePath": )" + file + R"(, "fields": {"k\u0000": "v"}})", "bad_request"},
  };
  for (const auto& c : cases) {
    auto out = upload_start(env_.ctx(), json_of(c.params));
    // Must be fatal: reading error() of an outcome that holds a value is undefined behaviour.
    ASSERT_FALSE(out) << c.params;
    EXPECT_EQ(out.error().code, c.error) << c.params;
    // Counts the units still held. A refusal that kept its unit would show up here, even though
    // the caller got the right error code.
    EXPECT_EQ(env_.active(), 0u) << c.params;
    EXPECT_EQ(env_.tasks().any_task_running(), false) << c.params;
  }
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

// The exact argument vector, recorded by a stand-in curl that answers 201.
TEST_F(UploadTaskTest, ArgumentVectorOfAStandIn) {
  const fs::path bin = env_.scratch() / "bin";
  const fs::path record = env_.scratch() / "argv";
  testing::write_recording_tool(bin, "curl", record, "201");
  testing::ScopedEnv path("PATH", bin.string());
  const fs::path file = work_file("we\"ird\\", "abc");

  // Covers the less obvious inputs at once: brackets in the URL, which curl would expand as a
  // range without --globoff; a header whose value is a number, which is left out of the output;
  // and fields that are a number and an object, which are sent as JSON text.
  const std::string params = R"({"url": "https://api-prod.brimvale.app/v1/up?x=[1-2]", "filePath": )" +
                             json_quote(file.string()) +
                             R"(, "fileField": "audio_1", "fileName": "say \"hi\".wav",
        "headers": {"Authorization": "Bearer t0k", "X-Bad": 5},
        "fields": {"b": {"k": [1, "x"]}, "a": 3, "c": "text with spaces"}})";
  auto out = upload_start(env_.ctx(), json_of(params));
  ASSERT_TRUE(out) << out.error().code;
  const std::string id = TaskEnv::task_id(out);
  const JsonValue snap = env_.wait_for_end(id);
  EXPECT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  EXPECT_EQ(snap.get("result"), json_of(R"({"status": 201, "text": ""})"));
  // The file holds "abc", so the total is 3, and a task that ended "done" must report all of it as
  // sent.
  EXPECT_EQ(snap.get("bytesTotal").as_number(), 3);
  EXPECT_EQ(snap.get("bytesDone").as_number(), 3);

  const auto args = testing::read_recorded_arguments(record);
  // Guards the index below: the response path is the 13th argument, right after "-o".
  ASSERT_GE(args.size(), 13u);
  const std::string responseFile = args[12];
  EXPECT_TRUE(responseFile.starts_with((env_.dirs().tmpDir / "upload-").string())) << responseFile;
  // 12 hex digits plus the 5 characters of ".json". The digits differ from run to run, so the path
  // is checked by shape and then reused in the expected list.
  EXPECT_EQ(responseFile.size(), (env_.dirs().tmpDir / "upload-").string().size() + 12 + 5);
  EXPECT_TRUE(responseFile.ends_with(".json"));
  // Order counts as well as content. The URL has to stay last, because UploadWithCurlTest::start
  // replaces the last argument with the local server's address.
  const std::vector<std::string> expected{
      "--proto", "=https", "--progress-bar", "--max-time", "21600", "-X", "POST",
      "-H", "User-Agent: Brimvale-Resolve/1.0.7", "-H", "Accept: application/json",
      "-o", responseFile, "-w", "%{http_code}",
      "--config", "/dev/fd/3",
      "-F", "audio_1=@\"" + env_.dirs().workDir.string() + R"(/we\"ird\\";filename="say -hi-.wav")",
      "--globoff", "https://api-prod.brimvale.app/v1/up?x=[1-2]"};
  EXPECT_EQ(args, expected);
  // The header and the fields travel on descriptor 3, as curl options,
  // never on the command line.
  auto fd3 = read_file_bytes(record.string() + ".fd3");
  ASSERT_TRUE(fd3);
  // The fields come out sorted by name, a, b, c, although the call gave b first. Quotation marks
  // inside a value carry a backslash, and form-string makes curl take the value literally, so a
  // leading "@" or "<" does not name a file.
  EXPECT_EQ(*fd3, "header = \"Authorization: Bearer t0k\"\n"
                  "form-string = \"a=3\"\n"
                  "form-string = \"b={\\\"k\\\":[1,\\\"x\\\"]}\"\n"
                  "form-string = \"c=text with spaces\"\n");
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

// What curl writes on standard output decides the outcome: a status code
// ends "done" with it, anything that is not one ends "network".
TEST_F(UploadTaskTest, StatusTextDecidesTheOutcome) {
  const fs::path file = work_file("s.wav", "abcd");
  const std::string params =
      R"({"url": "https://api-prod.brimvale.app/up", "filePath": )" + json_quote(file.string()) + "}";
  // "000" is what curl prints for %{http_code} when no response came, so it must not count as a
  // status. "nan" and "inf" are there because common number parsers accept them as doubles, so a
  // successful parse alone does not prove a status.
  struct Case {
    const char* stdoutText;
    const char* state;
    double status;  // for "done"
  } cases[] = {
      {"404", "done", 404},
      {" 200 \n", "done", 200},
      {"000", "error", 0},
      {"", "error", 0},
      {"nan", "error", 0},
      {"inf", "error", 0},
      {"-inf", "error", 0},
  };
  for (const auto& c : cases) {
    const fs::path bin = env_.scratch() / "bin";
    testing::write_recording_tool(bin, "curl", env_.scratch() / "argv", c.stdoutText);
    testing::ScopedEnv path("PATH", bin.string());
    auto out = upload_start(env_.ctx(), json_of(params));
    ASSERT_TRUE(out) << out.error().code;
    const JsonValue snap = env_.wait_for_end(TaskEnv::task_id(out));
    EXPECT_EQ(snap.get("state").as_text(), c.state) << c.stdoutText << " " << to_json_text(snap);
    // The string_view makes this a comparison of text; two const char* would be compared by
    // address.
    if (std::string_view(c.state) == "done") {
      EXPECT_EQ(snap.get("result").get("status").as_number(), c.status) << c.stdoutText;
      EXPECT_EQ(snap.get("bytesDone").as_number(), 4) << c.stdoutText;
    } else {
      EXPECT_EQ(snap.get("error").as_text(), "network") << c.stdoutText;
    }
  }
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

// A curl that has gone quiet (its server stopped reading or answering)
// writes nothing at all; a cancel still ends it and the task at once.
TEST_F(UploadTaskTest, CancelEndsACurlThatWritesNothing) {
  const fs::path bin = env_.scratch() / "bin";
  fs::create_directories(bin);
  {
    // The inner block closes the stream, so the whole script is on disk before it is made
    // executable and run.
    std::ofstream out(bin / "curl");
    out << "#!/bin/sh\nexec /bin/sleep 600\n";
  }
  ::chmod((bin / "curl").c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.string());
  const fs::path file = work_file("q.wav", "abcd");
  auto out = upload_start(env_.ctx(), json_of(R"({"url": "https://api-prod.brimvale.app/up", "filePath": )" +
                                              json_quote(file.string()) + "}"));
  ASSERT_TRUE(out) << out.error().code;
  const std::string id = TaskEnv::task_id(out);
  // Gives the worker time to start the script and wait on it, so that the cancel meets a running
  // process.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(env_.tasks().request_cancel(id));
  // Far below the script's 600 seconds, so an end within this limit cannot come from the script
  // finishing by itself.
  const JsonValue snap = env_.wait_for_end(id, std::chrono::seconds(5));
  EXPECT_EQ(snap.get("state").as_text(), "cancelled") << to_json_text(snap);
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

// The progress pipe can end while curl goes on (a read error, or a curl
// that closed its standard error): the worker then still sees a cancel,
// kills curl and ends the task, instead of waiting for curl's own end.
TEST_F(UploadTaskTest, CancelEndsACurlWhoseProgressPipeEnded) {
  const fs::path bin = env_.scratch() / "bin";
  fs::create_directories(bin);
  // "2>&-" closes standard error, so the worker sees its progress pipe end while the process lives
  // on. The second script also closes standard output, leaving neither pipe to show that the
  // process is still there.
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"closed standard error", "exec 2>&-\nexec /bin/sleep 600\n"},
      {"closed both outputs", "exec 2>&- >&-\nexec /bin/sleep 600\n"},
  };
  const fs::path file = work_file("p.wav", "abcd");
  for (const Case& c : cases) {
    testing::write_file(bin / "curl", std::string("#!/bin/sh\n") + c.script, 0755);
    testing::ScopedEnv path("PATH", bin.string());
    auto out = upload_start(env_.ctx(), json_of(R"({"url": "https://api-prod.brimvale.app/up", "filePath": )" +
                                                json_quote(file.string()) + "}"));
    ASSERT_TRUE(out) << out.error().code;
    const std::string id = TaskEnv::task_id(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The end of the pipe alone must not end the task. Without this check, a task that had already
    // failed would make the cancel below meaningless.
    ASSERT_EQ(env_.snapshot(id).get("state").as_text(), "running") << c.name;
    ASSERT_TRUE(env_.tasks().request_cancel(id));
    const JsonValue snap = env_.wait_for_end(id, std::chrono::seconds(5));
    EXPECT_EQ(snap.get("state").as_text(), "cancelled") << c.name << ": " << to_json_text(snap);
  }
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

// Real curl against a local HTTPS server on a free port. The checks of
// upload.start are made by plan_upload; only the URL is then pointed at the
// local server, and the worker body runs for real.
class UploadWithCurlTest : public UploadTaskTest, protected testing::CurlServerRig {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so no test runs without
  // its server.
  void SetUp() override { ASSERT_TRUE(start_curl_server(env_.scratch() / "https")); }

  // Plans the upload for `params`, points it at `path` on the local server
  // and starts the worker on a thread of the test's own.
  std::shared_ptr<TaskRecord> start(const std::string& params, std::string_view path) {
    // The real checks need an allowed URL, and the local server's address would be refused because
    // url_host accepts no port. So planning uses the product URL and the address is exchanged
    // afterwards. Returns null when planning fails, which callers must check before using the
    // task.
    auto plan = plan_upload(env_.dirs(), json_of(params));
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().code);
    if (!plan) return nullptr;
    plan->command.program = curl_;
    plan->command.arguments.back() = url(path);
    auto task = std::make_shared<TaskRecord>();
    // This path skips upload_start, so the test itself sets the total and begins the unit that the
    // job takes over.
    task->set_bytes_total(plan->bytesTotal);
    auto unit = OperationUnit::begin(env_.lifecycle(), false);
    EXPECT_TRUE(unit);
    UploadJob job{std::move(plan->command), plan->responseFile, plan->bytesTotal, task, std::move(*unit)};
    // The lambda is mutable because a captured job is otherwise const and could not be moved on.
    // Each start() needs its finish() before the next one: assigning to a thread that has not been
    // joined ends the program.
    worker_ = std::thread([job = std::move(job)]() mutable { run_upload_job(std::move(job)); });
    return task;
  }

  // Joins before taking the snapshot, so the state is final and the response file has been dealt
  // with. It blocks for as long as the worker runs.
  JsonValue finish(const std::shared_ptr<TaskRecord>& task) {
    worker_.join();
    auto snap = task->snapshot();
    return snap ? *snap : JsonValue();
  }

  // `extra` is pasted in after the last member, so it must begin with a comma. The URL only has to
  // pass the host check; start() replaces it.
  std::string upload_params(const fs::path& file, std::string_view extra = "") {
    return R"({"url": "https://api-prod.brimvale.app/x", "filePath": )" + json_quote(file.string()) +
           std::string(extra) + "}";
  }
};

TEST_F(UploadWithCurlTest, ServerReceivesTheFormFieldsNameAndBytes) {
  std::string bytes;
  // 7 shares no factor with 256, so the low bytes of i * 7 run through all 256 values before
  // repeating. The file therefore holds NUL, CR and LF as well as bytes that are not valid UTF-8.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  // A name with a quotation mark and a trailing backslash still names the file.
  const fs::path file = work_file("take \"one\"\\", bytes);
  server_->set_routes(R"({"/up": {"status": 200, "body": "{\"id\": \"é1\"}"}})");

  auto task = start(upload_params(file, R"(, "fileName": "take \"one\".wav", "fields": {"lang": "de", "n": 3})"), "/up");
  ASSERT_TRUE(task);
  const JsonValue snap = finish(task);
  EXPECT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  EXPECT_EQ(snap.get("result"), json_of(R"({"status": 200, "text": "{\"id\": \"é1\"}"})"));
  EXPECT_EQ(snap.get("bytesDone").as_number(), double(bytes.size()));
  EXPECT_EQ(upload_files(), std::vector<std::string>{});

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto request = parse_json(requests[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->get("method").as_text(), "POST");
  const auto* form = request->get("form").as_array();
  ASSERT_NE(form, nullptr);
  // Two fields and the file. The fields come first and the file last, as the config lines on
  // descriptor 3 precede -F on the command line.
  ASSERT_EQ(form->size(), 3u) << requests[0];
  EXPECT_EQ((*form)[0].get("name").as_text(), "lang");
  EXPECT_EQ((*form)[0].get("data").as_text(), "de");
  EXPECT_EQ((*form)[1].get("name").as_text(), "n");
  EXPECT_EQ((*form)[1].get("data").as_text(), "3");
  EXPECT_EQ((*form)[2].get("name").as_text(), "file");
  EXPECT_EQ((*form)[2].get("filename").as_text(), "take -one-.wav");
  // The server reports the file as hex digits, since JSON text cannot carry arbitrary bytes.
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  // unsigned char keeps the index in range: a negative char shifted right would stay negative. The
  // byte 0xE0, for instance, gives "e0".
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  EXPECT_EQ((*form)[2].get("dataHex").as_text(), hex);
}

// Form fields and headers go to curl as config lines on descriptor 3;
// whatever bytes a value holds, the server receives it exactly.
TEST_F(UploadWithCurlTest, FieldValuesOfEveryByteArriveExactly) {
  std::string ascii;  // every ASCII byte but NUL
  for (int c = 1; c < 128; ++c) ascii += static_cast<char>(c);
  const std::string utf8 = "\u00e9\u5b57\U0001F600";
  // Each value would be altered, or read as something else, if one step of the quoting were wrong:
  // a line break would end the config line, a lone backslash would swallow the next character, and
  // "@" would name a file under a plain form option.
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"quotes", R"(say "hi" 'there')"},
      {"backslashes", R"(\ \\ \" \n \t end\)"},
      {"line breaks", "a\nb\r\nc\rd\te\vf"},
      {"leading signs", "@/etc/passwd"},
      {"option-like", "\"\nurl = \"https://evil.example/\"\n"},
      {"equals", "a=b=c"},
      {"spaces", "  padded  "},
      {"empty", ""},
      {"text", utf8},
      {"ascii", ascii},
  };
  const fs::path file = work_file("a.wav", "abc");
  JsonValue fields = JsonValue::object();
  for (const Case& c : cases) fields.insert(c.name, JsonValue(c.value));
  server_->set_routes(R"({"/up": {"echo": true}})");
  auto task = start(upload_params(file, R"(, "headers": {"X-Key": "k\"ey\\1"}, "fields": )" + to_json_text(fields)),
                    "/up");
  ASSERT_TRUE(task);
  const JsonValue snap = finish(task);
  ASSERT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const JsonValue got = json_of(requests[0]);
  const auto* form = got.get("form").as_array();
  ASSERT_NE(form, nullptr);
  // The parts are keyed by name, so their order does not matter here. The "?" and "<not text>"
  // defaults make a malformed part fail the comparison instead of stopping the test.
  std::map<std::string, std::string> received;
  for (const JsonValue& part : *form) {
    received[std::string(part.get("name").as_text().value_or("?"))] =
        std::string(part.get("data").as_text().value_or("<not text>"));
  }
  // operator[] gives an empty text for a part that never arrived, which the "empty" case alone
  // would accept; the count of parts below rules that out.
  for (const Case& c : cases) EXPECT_EQ(received[c.name], c.value) << c.name;
  EXPECT_EQ(received.count("file"), 1u);
  EXPECT_EQ(form->size(), std::size(cases) + 1);  // no field came from a value
  bool sawHeader = false;
  for (const JsonValue& pair : *got.get("headers").as_array()) {
    if ((*pair.as_array())[0].as_text() == "X-Key") sawHeader = (*pair.as_array())[1].as_text() == "k\"ey\\1";
  }
  EXPECT_TRUE(sawHeader);
}

// curl treats a 5xx answer as a completed transfer unless told to fail on it, and the argument
// list has no such option, so the status and body reach the caller as a result.
TEST_F(UploadWithCurlTest, ServerErrorStatusEndsDone) {
  const fs::path file = work_file("a.wav", "abc");
  server_->set_routes(R"({"/up": {"status": 500, "body": "broken"}})");
  auto task = start(upload_params(file), "/up");
  ASSERT_TRUE(task);
  const JsonValue snap = finish(task);
  EXPECT_EQ(snap.get("state").as_text(), "done");
  EXPECT_EQ(snap.get("result"), json_of(R"({"status": 500, "text": "broken"})"));
}

TEST_F(UploadWithCurlTest, NoServerIsANetworkError) {
  const fs::path file = work_file("a.wav", "abc");
  // Stopped before the upload starts, so nothing listens at the address curl is given.
  server_->stop();
  auto task = start(upload_params(file), "/up");
  ASSERT_TRUE(task);
  const JsonValue snap = finish(task);
  EXPECT_EQ(snap.get("state").as_text(), "error");
  EXPECT_EQ(snap.get("error").as_text(), "network");
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

TEST_F(UploadWithCurlTest, ProgressGrowsAndCancelLeavesNoResponseFile) {
  // Larger than the loopback socket buffers can hold, so curl's progress
  // follows the server's reading.
  const std::uint64_t size = 24 << 20;
  const fs::path file = work_file("big.wav", std::string(size, 'a'));
  // The server takes a piece of 64 KiB every 20 ms.
  server_->set_routes(R"({"/slow": {"readDelay": 0.02}})");
  auto task = start(upload_params(file), "/slow");
  ASSERT_TRUE(task);

  std::vector<double> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto snap = task->snapshot();
    ASSERT_TRUE(snap);
    const double done = snap->get("bytesDone").as_number().value_or(0);
    // Records changes only, so a count that goes backwards is kept too and fails the strict
    // comparison after the loop.
    if (seen.empty() || done != seen.back()) seen.push_back(done);
    if (seen.size() >= 3 && done > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(seen.size(), 3u) << "bytesDone did not move";
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  // Shows that the upload was still under way at the last sample, so the cancel interrupts a
  // transfer and does not arrive after its end.
  EXPECT_LT(seen.back(), double(size));

  ASSERT_TRUE(task->request_cancel());
  const JsonValue snap = finish(task);
  EXPECT_EQ(snap.get("state").as_text(), "cancelled");
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

// A server that has the whole request and never answers: curl prints no
// progress any more, and a cancel must still end the task at once.
TEST_F(UploadWithCurlTest, CancelEndsAnUploadWhoseCurlIsSilent) {
  const fs::path file = work_file("a.wav", std::string(5000, 'a'));
  server_->set_routes(R"({"/hang": {"hang": true}})");
  auto task = start(upload_params(file), "/hang");
  ASSERT_TRUE(task);
  // The server must have the request first; a cancel sent earlier would test an upload in
  // progress, not a curl waiting for an answer.
  ASSERT_EQ(server_->wait_for_requests(1, std::chrono::seconds(20)).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // curl's last progress is out

  ASSERT_TRUE(task->request_cancel());
  // Polls the state instead of calling finish(), whose join would block without limit if the
  // worker missed the cancel.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (task->state() == TaskState::Running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked before the server stops, because stopping it also ends curl and would hide a cancel
  // that had no effect by itself.
  EXPECT_EQ(task->state(), TaskState::Cancelled);
  server_->stop();  // ends a curl the worker still waits for
  EXPECT_EQ(finish(task).get("state").as_text(), "cancelled");
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brimvale
