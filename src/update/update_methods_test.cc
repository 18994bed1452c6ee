/*
 * Checks the update handlers by calling them directly, without a request loop in between. The
 * first fixture pairs a task environment with an empty update record and covers refusals, their
 * order and what each one must leave behind. The second builds a download job by hand and runs it
 * on a thread with real curl against a local HTTPS server, so the watching and settling steps see
 * real files. Most expectations come in pairs: the error code, then proof that no operation, task
 * or file was left over.
 */
#include "update/update_methods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "platform/fd.h"
#include "rpc/task_registry.h"
#include "support/curl_server_rig.h"
#include "support/task_env.h"
#include "update/sha256.h"
#include "update/update_record.h"
#include "update/update_rules.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::json_quote;
using testing::TaskEnv;
using testing::json_of;

// The environment hands this id to the task registry, so tests can name the partial file in
// advance, as in "Brimvale-1.zip.00112233445566778899aabb.part".
constexpr const char* kTaskId = "00112233445566778899aabb";

class UpdateMethodsTest : public ::testing::Test {
 protected:
  UpdateMethodsTest() : env_([] { return std::string(kTaskId); }) {}

  // The digest is the last part of the URL, so a URL made here agrees with the "sha256" parameter
  // unless a test changes one of them. The "prod" and "sandbox" hosts pass the URL check and "dev"
  // does not.
  static std::string url_for(std::string_view digest, std::string_view env = "prod") {
    return "https://api-" + std::string(env) + ".brimvale.app/api/v1/nle/files/" + std::string(digest);
  }
  // `size` is pasted in as raw JSON, not quoted, so a caller can send a number (5), a fraction
  // (10.5) or, with its own quotes, a text ("4096").
  static std::string start_params(std::string_view digest, std::string_view name, std::string_view size,
                                  std::string_view env = "prod") {
    return R"({"url": )" + json_quote(url_for(digest, env)) + R"(, "filename": )" + json_quote(name) +
           R"(, "sha256": )" + json_quote(digest) + R"(, "size": )" + std::string(size) + "}";
  }

  // update.open as a request passing the gate (which counts it as active).
  RpcOutcome open_update(std::string_view path) {
    EXPECT_TRUE(env_.lifecycle().begin_operation(false));
    auto out = update_open(env_.ctx(), updates_, json_of(R"({"path": )" + json_quote(path) + "}"));
    env_.lifecycle().end_operation();
    return out;
  }

  // The directory is created first because fs::canonical fails on a path that does not exist.
  // Tests need the canonical form because the handlers build and compare canonical paths, and a
  // scratch directory reached through a link would not match.
  fs::path canonical_updates() {
    ensure_dir(env_.dirs().updatesDir);
    std::error_code ec;
    return fs::canonical(env_.dirs().updatesDir, ec);
  }

  // A verified download as a successful task leaves it.
  fs::path staged_update(std::string_view name, std::string_view bytes) {
    const fs::path p = canonical_updates() / name;
    testing::write_file(p, bytes);
    // The record stores what it is given without looking at the disk, so size and digest must come
    // from the same bytes that were written above.
    EXPECT_TRUE(updates_.remember_update(p, bytes.size(), sha256_hex(bytes)));
    return p;
  }

  // The assertion keeps error() from being read on a success. It leaves only this helper, so the
  // calling test goes on to its next check.
  void expect_error(const RpcOutcome& out, std::string_view code, std::string_view what) {
    ASSERT_FALSE(out) << what;
    EXPECT_EQ(out.error().code, code) << what;
  }

  TaskEnv env_;
  UpdateRecord updates_;
  // "hello" has five bytes, which is why the requests using this digest mostly announce a size of
  // 5.
  const std::string digest_ = sha256_hex("hello");
};

TEST_F(UpdateMethodsTest, StartChecksParametersInOrder) {
  const std::string d = digest_;
  // start_params puts this digest in both the URL and "sha256", so the two still agree and only
  // the letter case can cause the refusal.
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The texts are read before anything is validated, so "x" and "y", which are no valid URL or
  // file name, still give a "missing_" error when a later text is absent. An absent size is read
  // as 0, so the last row fails just as the explicit 0 does.
  struct Case {
    std::string params;
    const char* error;
  } cases[] = {
      {R"({"filename": "Brimvale-1.zip", "sha256": ")" + d + R"("})", "missing_url"},
      {R"({"url": "x", "sha256": ")" + d + R"("})", "missing_filename"},
      {R"({"url": "x", "filename": "y"})", "missing_sha256"},
      {R"({"url": "x", "filename": "y", "sha256": 5})", "missing_sha256"},
      {start_params(upper, "Brimvale-1.zip", "5"), "bad_update"},  // URL repeats the digest exactly
      {start_params(d, "Brimvale-1.zip", "5", "dev"), "bad_update"},
      {R"({"url": )" + json_quote(url_for(d) + "?x") + R"(, "filename": "Brimvale-1.zip", "sha256": ")" + d +
           R"(", "size": 5})",
       "bad_update"},
      {start_params(d, "brimvale-1.zip", "5"), "bad_update"},
      {start_params(d, "Brimvale-1.zip", "10.5"), "bad_update"},
      {start_params(d, "Brimvale-1.zip", "0"), "bad_update"},
      {start_params(d, "Brimvale-1.zip", "536870913"), "bad_update"},
      {start_params(d, "Brimvale-1.zip", "\"many\""), "bad_update"},
      {R"({"url": )" + json_quote(url_for(d)) + R"(, "filename": "Brimvale-1.zip", "sha256": ")" + d + R"("})",
       "bad_update"},
  };
  for (const auto& c : cases) {
    expect_error(update_start(env_.ctx(), updates_, json_of(c.params)), c.error, c.params);
    // update_start takes its operation unit before it reads a parameter, so a zero here shows that
    // the early return gave it back.
    EXPECT_EQ(env_.active(), 0u) << c.params;
    EXPECT_EQ(env_.tasks().any_task_running(), false) << c.params;
  }
  // Nothing was prepared on disk for a refused request.
  EXPECT_FALSE(fs::exists(env_.dirs().updatesDir));
}

TEST_F(UpdateMethodsTest, StartIsBusyWhileAnyTaskRuns) {
  // Nothing ends this task, so it counts as running. The refusal comes before update_start creates
  // a task of its own, so the fixed id is not asked for twice.
  auto other = env_.tasks().create_task();  // an upload or decode, say
  ASSERT_TRUE(other);
  expect_error(update_start(env_.ctx(), updates_, json_of(start_params(digest_, "Brimvale-1.zip", "5"))), "update_busy",
               "running task");
  EXPECT_EQ(env_.active(), 0u);
}

TEST_F(UpdateMethodsTest, SymlinkedUpdatesDirIsRefusedAfterEarlierDownloadsAreForgotten) {
  const fs::path earlier = staged_update("Brimvale-0.9.zip", "old");
  // The file goes first because fs::remove deletes a directory only when it is empty, and the link
  // below needs the name to be free.
  fs::remove(env_.dirs().updatesDir / "Brimvale-0.9.zip");
  fs::remove(env_.dirs().updatesDir);
  const fs::path elsewhere = env_.scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file(elsewhere / "Brimvale-0.9.zip", "old");
  fs::create_directory_symlink(elsewhere, env_.dirs().updatesDir);
  // The remembered path now leads through the link to the file elsewhere,
  // which forget_all_updates removes like any listed file.
  ASSERT_TRUE(fs::exists(earlier));

  // update_start looks for curl before it forgets old downloads, so this test needs a curl that
  // can be found; without one the answer would be "curl_missing". The link check comes after the
  // forgetting, so the old file is gone even though the request is refused.
  expect_error(update_start(env_.ctx(), updates_, json_of(start_params(digest_, "Brimvale-1.zip", "5"))),
               "path_not_allowed", "symlinked updates dir");
  EXPECT_FALSE(fs::exists(elsewhere / "Brimvale-0.9.zip"));
  // find compares path text and does not touch the disk, so an empty result means the entry itself
  // was dropped, not just its file.
  auto found = updates_.find(earlier.string());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(env_.active(), 0u);
}

// The file is on disk but not in the record, so forget_all_updates leaves it alone and the lstat
// on the final path finds it. That happens before create_task, hence no running task afterwards.
TEST_F(UpdateMethodsTest, ExistingFinalFileIsRefused) {
  testing::write_file(canonical_updates() / "Brimvale-1.zip", "from an earlier run");
  expect_error(update_start(env_.ctx(), updates_, json_of(start_params(digest_, "Brimvale-1.zip", "5"))), "file_exists",
               "final exists");
  EXPECT_EQ(env_.active(), 0u);
  EXPECT_EQ(env_.tasks().any_task_running(), false);
}

TEST_F(UpdateMethodsTest, PartialFileThatCannotBeCreatedUndoesTheTask) {
  // Something already sits where the partial file would be made.
  fs::create_directories(canonical_updates() / (std::string("Brimvale-1.zip.") + kTaskId + ".part"));
  // The partial file is opened with O_CREAT and O_EXCL, which fails on any existing entry, here a
  // directory. By then the task exists, so it has to be forgotten again.
  expect_error(update_start(env_.ctx(), updates_, json_of(start_params(digest_, "Brimvale-1.zip", "5"))), "file_write",
               "partial blocked");
  EXPECT_EQ(env_.active(), 0u);
  EXPECT_EQ(env_.snapshot(kTaskId), json_of(R"({"state": "missing"})"));
  EXPECT_EQ(env_.tasks().any_task_running(), false);
  // Later update calls are not refused as busy.
  auto out = open_update("/nowhere/Brimvale-1.zip");
  // "path_not_allowed" means the call got past both busy checks and failed only because the path
  // is not listed.
  expect_error(out, "path_not_allowed", "open after");
}

// The exact argument vector, recorded by a stand-in curl that downloads
// nothing: the empty partial file then has the wrong size. (The size is
// large enough for the stand-in's own record: curl may write no file
// larger than the size and one byte.)
TEST_F(UpdateMethodsTest, ArgumentVectorOfAStandIn) {
  const fs::path bin = env_.scratch() / "bin";
  const fs::path record = env_.scratch() / "argv";
  testing::write_recording_tool(bin, "curl", record);
  testing::ScopedEnv path("PATH", bin.string());

  // The size is sent as a text and still accepted, as the bytesTotal of 4096 below shows.
  auto out = update_start(env_.ctx(), updates_, json_of(start_params(digest_, "Brimvale-1.0.8.pkg", "\"4096\"", "sandbox")));
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(TaskEnv::task_id(out), kTaskId);
  const JsonValue snap = env_.wait_for_end(kTaskId);
  EXPECT_EQ(snap.get("error").as_text(), "size_mismatch") << to_json_text(snap);
  EXPECT_EQ(snap.get("bytesTotal").as_number(), 4096);

  const fs::path partial = canonical_updates() / (std::string("Brimvale-1.0.8.pkg.") + kTaskId + ".part");
  // The order matters: curl honours --disable only as the first argument, and it keeps a user's
  // curlrc from changing the rest. With --max-redirs 0 a redirect makes curl fail instead of being
  // followed.
  const std::vector<std::string> expected{"--disable", "-sS", "--fail", "--proto", "=https", "--location",
                                          "--max-redirs", "0", "--max-filesize", "4096", "--max-time", "3600",
                                          "-H", "User-Agent: Brimvale-Resolve/1.0.7", "-o", partial.string(),
                                          url_for(digest_, "sandbox")};
  EXPECT_EQ(testing::read_recorded_arguments(record), expected);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(canonical_updates() / "Brimvale-1.0.8.pkg"));
}

// The lookup accepts this file although it cannot be executed, so update_start succeeds and the
// failure appears later, as the task's error, when the worker tries to start it.
TEST_F(UpdateMethodsTest, CurlThatCannotStartIsCurlMissing) {
  const fs::path bin = env_.scratch() / "bin";
  fs::create_directories(bin);
  testing::write_file(bin / "curl", "not a program");  // a regular file, not executable
  testing::ScopedEnv path("PATH", bin.string());
  auto out = update_start(env_.ctx(), updates_, json_of(start_params(digest_, "Brimvale-1.zip", "5")));
  ASSERT_TRUE(out) << out.error().code;
  const JsonValue snap = env_.wait_for_end(kTaskId);
  EXPECT_EQ(snap.get("state").as_text(), "error");
  EXPECT_EQ(snap.get("error").as_text(), "curl_missing");
}

TEST_F(UpdateMethodsTest, OpenRefusesEverythingButAVerifiedFileWhichIsUntrusted) {
  const std::string bytes = "installer bytes";
  const fs::path staged = staged_update("Brimvale-2.0.zip", bytes);
  const std::string dir = staged.parent_path().string();

  expect_error(open_update(staged.string()), "installer_untrusted", "verified");
  expect_error(open_update(dir + "//./Brimvale-2.0.zip"), "installer_untrusted", "same path, other spelling");
  // This path leads to the same file on disk, but ".." counts as a component, so the record lookup
  // finds no entry.
  expect_error(open_update(dir + "/../" + staged.parent_path().filename().string() + "/Brimvale-2.0.zip"),
               "path_not_allowed", "detour");
  expect_error(open_update(dir + "/Brimvale-3.0.zip"), "path_not_allowed", "not listed");
  auto st = env_.lifecycle().state();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->updating);

  // A missing path parameter also clears the flag.
  ASSERT_TRUE(env_.lifecycle().begin_operation(false));
  expect_error(update_open(env_.ctx(), updates_, json_of("{}")), "missing_path", "no path");
  env_.lifecycle().end_operation();
  st = env_.lifecycle().state();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->updating);

  // One byte changed, same size.
  std::string changed = bytes;
  // Flipping the lowest bit turns 'i' into 'h'. The size stays equal, so only the digest
  // comparison can notice.
  changed[0] ^= 1;
  testing::write_file(staged, changed);
  expect_error(open_update(staged.string()), "path_not_allowed", "changed");
  // Restoring the bytes is enough, because a refused open leaves the entry in the record.
  testing::write_file(staged, bytes);
  expect_error(open_update(staged.string()), "installer_untrusted", "restored");

  // Replaced by a link to an identical file.
  const fs::path copy = env_.scratch() / "copy.zip";
  testing::write_file(copy, bytes);
  fs::remove(staged);
  fs::create_symlink(copy, staged);
  // The canonical form of the link is the path of copy.zip, which differs from the path asked for,
  // so the refusal comes before size or digest is compared.
  expect_error(open_update(staged.string()), "path_not_allowed", "link");
}

TEST_F(UpdateMethodsTest, OpenIsBusyWithALeaseOrARunningTask) {
  const fs::path staged = staged_update("Brimvale-2.0.zip", "x");
  auto lease = env_.lifecycle().begin_lease();
  ASSERT_TRUE(lease);
  // No task runs yet, so this refusal comes from begin_update_apply; the one with the task below
  // comes from the registry check.
  expect_error(open_update(staged.string()), "update_busy", "lease");
  ASSERT_TRUE(env_.lifecycle().end_lease(*lease));

  auto task = env_.tasks().create_task();
  ASSERT_TRUE(task);
  expect_error(open_update(staged.string()), "update_busy", "task");
  task->record->finish(JsonValue());
  expect_error(open_update(staged.string()), "installer_untrusted", "task done");
}

// The download worker with real curl against a local HTTPS server on a free
// port. update.start's own checks are tested above; here the job is made as
// update.start makes it, only with the local server's URL.
class UpdateWithCurlTest : public UpdateMethodsTest, protected testing::CurlServerRig {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no download starts without a
  // server.
  void SetUp() override { ASSERT_TRUE(start_curl_server(env_.scratch() / "https")); }

  struct Download {
    std::shared_ptr<TaskRecord> task;
    fs::path partial;
    fs::path final;
  };

  // Starts one download and returns at once. Each call must be followed by finish before the next,
  // since assigning to a std::thread that is still joinable ends the program. The command leaves
  // fileSizeLimit at its default, whereas update_start sets it to the size plus one.
  Download start(std::string_view route, std::uint64_t size, std::string digest) {
    const fs::path dir = canonical_updates();
    Download d{std::make_shared<TaskRecord>(), dir / "Brimvale-9.zip.part", dir / "Brimvale-9.zip"};
    testing::write_file(d.partial, "");
    d.task->set_bytes_total(size);
    ToolCommand command{curl_, update_download_arguments(size, d.partial.string(), url(route))};
    auto unit = OperationUnit::begin(env_.lifecycle(), false);
    EXPECT_TRUE(unit);
    // The job shares the task with the returned Download, so a test can still read it after the
    // worker has dropped its own reference. The operation unit moves in, and the worker gives it
    // back at the end.
    UpdateJob job{std::move(command), d.partial, d.final, std::move(digest), size, &updates_, d.task,
                  std::move(*unit)};
    worker_ = std::thread([job = std::move(job)]() mutable { run_update_job(std::move(job)); });
    return d;
  }

  // Joining first makes the snapshot final. If no snapshot can be taken, the empty value makes the
  // caller's state check fail.
  JsonValue finish(const Download& d) {
    worker_.join();
    auto snap = d.task->snapshot();
    return snap ? *snap : JsonValue();
  }
};

TEST_F(UpdateWithCurlTest, VerifiedDownloadIsMovedIntoPlaceAndRemembered) {
  const std::string body(300000, 'z');
  server_->set_routes(R"({"/file": {"bodySize": 300000, "bodyByte": "z"}})");
  const Download d = start("/file", body.size(), sha256_hex(body));
  const JsonValue snap = finish(d);
  EXPECT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  EXPECT_EQ(snap.get("result").get("path").as_text(), d.final.string());
  EXPECT_EQ(snap.get("bytesDone").as_number(), double(body.size()));
  EXPECT_FALSE(fs::exists(d.partial));
  EXPECT_EQ(read_file_bytes(d.final), body);
  EXPECT_TRUE(verify_update_file(updates_, env_.dirs().updatesDir, d.final.string()));
  expect_error(open_update(d.final.string()), "installer_untrusted", "after download");
}

TEST_F(UpdateWithCurlTest, FailedDownloadsLeaveNoFile) {
  const std::string body = "0123456789";
  // When curl fails or is stopped, the size of the partial file picks the error. The 12-byte body
  // is announced, so curl refuses it with nothing written, and 0 <= 10 gives "network". The
  // unannounced body passes 10 bytes with its first 20000-byte chunk and gives "size_mismatch".
  // The 8-byte body ends in a successful exit and fails the later exact size check.
  struct Case {
    const char* name;
    std::string routes;
    std::uint64_t size;
    std::string digest;
    const char* error;
  } cases[] = {
      {"wrong digest", R"({"/f": {"body": "0123456789"}})", 10, sha256_hex("something else"), "sha256_mismatch"},
      {"short file", R"({"/f": {"body": "01234567"}})", 10, sha256_hex(body), "size_mismatch"},
      {"announced too large", R"({"/f": {"body": "0123456789ab"}})", 10, sha256_hex(body), "network"},
      {"grows beyond its size", R"({"/f": {"bodySize": 400000, "noLength": true, "chunkSize": 20000, "chunkDelay": 0.02}})",
       10, sha256_hex(body), "size_mismatch"},
      {"404", R"({"/f": {"status": 404, "body": "no"}})", 10, sha256_hex(body), "network"},
      {"redirect", R"({"/f": {"status": 302, "location": "/g"}, "/g": {"body": "0123456789"}})", 10,
       sha256_hex(body), "network"},
  };
  for (const auto& c : cases) {
    server_->set_routes(c.routes);
    const Download d = start("/f", c.size, c.digest);
    const JsonValue snap = finish(d);
    EXPECT_EQ(snap.get("state").as_text(), "error") << c.name << " " << to_json_text(snap);
    EXPECT_EQ(snap.get("error").as_text(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(d.partial)) << c.name;
    EXPECT_FALSE(fs::exists(d.final)) << c.name;
    // Progress is capped at the announced size, so even a 20000-byte partial file is reported as
    // 10.
    EXPECT_LE(snap.get("bytesDone").as_number().value_or(0), 10.0) << c.name;
  }
  EXPECT_EQ(env_.active(), 0u);
}

TEST_F(UpdateWithCurlTest, CancelDuringASlowDownload) {
  server_->set_routes(R"({"/slow": {"bodySize": 100000, "chunkSize": 1000, "chunkDelay": 0.05}})");
  const Download d = start("/slow", 100000, sha256_hex(std::string(100000, 'x')));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting for the first bytes makes the cancel hit a transfer that is under way. The deadline
  // keeps a stalled download from hanging the test.
  while (std::chrono::steady_clock::now() < deadline) {
    auto snap = d.task->snapshot();
    if (snap && snap->get("bytesDone").as_number().value_or(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto before = d.task->snapshot();
  ASSERT_TRUE(before);
  EXPECT_GT(before->get("bytesDone").as_number().value_or(0), 0) << "no progress seen";
  // This only sets a request; the worker notices it at its next poll, kills curl, removes the
  // partial file and then marks the task cancelled.
  ASSERT_TRUE(d.task->request_cancel());
  const JsonValue snap = finish(d);
  EXPECT_EQ(snap.get("state").as_text(), "cancelled");
  EXPECT_FALSE(fs::exists(d.partial));
  EXPECT_FALSE(fs::exists(d.final));
}

}  // namespace
}  // namespace brimvale
