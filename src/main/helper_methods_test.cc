/*
 * Checks the helper's method table from outside: most tests send a method name and JSON parameters
 * through dispatch_rpc and compare the answer's JSON text or its error code. One test walks a list
 * of calls over a single TaskEnv, where the rows share files, tasks and settings. The fixture's
 * tests each start with fresh records, so leases, tasks and flags do not carry over between them.
 * The two tests on updates leave the table aside and ask allowed_during_update and a Lifecycle
 * directly, since admission is decided before a method is dispatched.
 */
#include "main/helper_methods.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.h"
#include "json/json_text.h"
#include "lifecycle/lifecycle.h"
#include "rpc/dispatcher.h"
#include "rpc/task_registry.h"
#include "support/outcome_text.h"
#include "support/rpc_records.h"
#include "support/task_env.h"
#include "support/temp_dir.h"
#include "update/update_record.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// The helper's table over fresh records and a bridge that finds no live
// session.
struct DispatchFixture : ::testing::Test {
  // Stays the first member: the references below bind to parts of it and the bridge takes its
  // paths from its scratch folder, and members are built in the order they are declared.
  testing::RpcRecords records{47821};
  Lifecycle& lifecycle = records.lifecycle();
  TaskRegistry& tasks = records.tasks();
  RpcContext& ctx = records.ctx();
  Bridge bridge{records.scratch() / "work/bridge", {records.scratch() / "Profiles"}};
  UpdateRecord updates;
  // Declared after the bridge and the update record because it is built over both, and so it is
  // also destroyed before them.
  const MethodTable table = helper_method_table(bridge, updates);

  // The outcome as the envelope would carry it: the result's JSON text, or
  // "error:" and the code.
  std::string call(std::string_view method, const JsonValue& params = JsonValue()) {
    // Only the code of an error survives here. A test that needs the error's kind, as for a broken
    // lock, has to call dispatch_rpc itself.
    RpcOutcome outcome = dispatch_rpc(ctx, table, method, params);
    if (!outcome) return "error:" + outcome.error().code;
    return to_json_text(*outcome);
  }
  std::string call_json(std::string_view method, std::string_view paramsText) {
    auto params = parse_json(paramsText);
    // A typing mistake in a test's JSON is reported here, and the call then goes on with a default
    // JsonValue instead of reading an empty result.
    EXPECT_TRUE(params) << paramsText;
    return call(method, params ? *params : JsonValue());
  }
};

// Each table name reaches its own handler: called with parameters that its
// handler alone answers this way (a missing member only it reads, a result
// only it gives, or an effect checked after the loop), a row wired to any
// other handler answers differently. PATH holds only stand-ins: an ffmpeg
// that exits at once and a desktop opener that fails.
TEST(DispatchTable, EachNameReachesItsOwnHandler) {
  testing::TaskEnv env;
  Bridge bridge{env.scratch() / "work/bridge", {env.scratch() / "Profiles"}};
  UpdateRecord updates;
  const MethodTable table = helper_method_table(bridge, updates);
  const std::filesystem::path bin = env.scratch() / "bin";
  testing::write_recording_tool(bin, "ffmpeg", bin / "ffmpeg.args");
  testing::write_recording_tool(bin, "xdg-open", bin / "xdg-open.args", "", 1);
  testing::ScopedEnv path("PATH", bin.string());
  const std::string work = env.dirs().workDir.string();
  // Three bytes, which the file.stat row expects back as size 3.
  testing::write_file(work + "/tmp/stat.txt", "abc");
  testing::write_file(work + "/tmp/delete.txt", "");
  testing::write_file(work + "/tmp/in.wav", "");
  // Two tasks, because task.get and task.cancel give the same snapshot for a fresh task. Each row
  // gets its own, and the cancel request on the record tells them apart after the loop.
  auto running = env.tasks().create_task();
  auto cancelled = env.tasks().create_task();
  ASSERT_TRUE(running && cancelled);
  // Stored before the loop so that secure.clear has a value to remove; reading the key at the end
  // then proves the removal.
  ASSERT_EQ(testing::text_of(dispatch_rpc(env.ctx(), table, "secure.set", testing::json_of(R"({"key":"gone","value":"v"})"))),
            R"({"ok":true})");
  // Also the answer to task.cancel: a cancel only records the request, and the state stays
  // "running" until a worker acts on it.
  const std::string snapshot = R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":null,"state":"running"})";

  // The rows run in order over one environment, so the effects of earlier ones remain. The
  // config.get row comes before config.set and therefore still finds no settings; its "patch"
  // member is there because config.set would answer with {"g":1} instead of {}.
  struct Row {
    std::string method;
    std::string params;    // JSON text
    std::string expected;  // text_of the outcome; a trailing "*" matches any rest
  } rows[] = {
      {"job.begin", "{}", R"({"lease":"*)"},
      {"job.renew", R"({"lease":"x"})", "error job_lease_missing"},
      {"job.end", R"({"lease":"x"})", R"({"ok":true})"},
      {"task.get", R"({"taskId":")" + running->id + R"("})", snapshot},
      {"task.cancel", R"({"taskId":")" + cancelled->id + R"("})", snapshot},
      {"task.forget", R"({"taskId":"x"})", R"({"ok":true})"},
      {"file.stat", R"({"path":")" + work + R"(/tmp/stat.txt"})", R"({"exists":true,"size":3})"},
      {"file.create", R"({"name":"c.srt"})", R"({"path":")" + work + "/tmp/*"},
      {"file.delete", R"({"path":")" + work + R"(/tmp/delete.txt"})", R"({"ok":true})"},
      {"file.writeText", R"({"name":"w.srt"})", R"({"path":")" + work + R"(/captions/w.srt"})"},
      {"file.renderDir", "{}", R"({"ok":true,"path":")" + work + R"(/render"})"},
      {"file.allowSources", R"({"paths":["/allowed-x"]})", R"({"ok":true})"},
      {"config.get", R"({"patch":{"g":1}})", "{}"},
      {"config.set", R"({"patch":{"s":1}})", R"({"s":1})"},
      {"secure.get", R"({"key":"k"})", R"({"value":null})"},
      {"secure.set", R"({"key":"k"})", "error missing_value"},
      {"secure.clear", R"({"key":"gone"})", R"({"ok":true})"},
      {"host.info", "{}", R"({"appVersion":"*)"},
      {"shell.reveal", R"({"path":")" + env.dirs().exportsDir.string() + R"("})", R"({"ok":true})"},
      {"shell.openExternal", R"({"url":"https://api-prod.brimvale.app/x"})", R"({"ok":false})"},
      {"window.focus", R"({"paths":["/focus-x"]})", R"({"ok":true})"},
      {"http.request", R"({"url":"http://example.com/"})", "error host_not_allowed"},
      {"upload.start", R"({"url":"https://api-prod.brimvale.app/x"})", "error missing_filePath"},
      {"ffmpeg.decode", R"({"path":")" + work + R"(/tmp/in.wav"})", R"({"taskId":"*)"},
      {"update.start", R"({"url":"https://api-prod.brimvale.app/x"})", "error missing_filename"},
      {"update.open", "{}", "error update_busy"},
  };
  // Decoding goes on as a task after its row has been answered, so the id is kept to wait for it
  // below.
  std::string decode_task;
  for (const Row& row : rows) {
    const RpcOutcome outcome = dispatch_rpc(env.ctx(), table, row.method, testing::json_of(row.params));
    const std::string got = testing::text_of(outcome);
    if (row.method == "ffmpeg.decode") decode_task = testing::TaskEnv::task_id(outcome);
    // Used for answers with a part that the test cannot know beforehand, such as a new lease. The
    // star itself is cut off, so {"lease":"* accepts any text that begins with {"lease":" and
    // compares nothing after it.
    if (row.expected.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(std::string_view(row.expected).substr(0, row.expected.size() - 1)))
          << row.method << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.method;
    }
  }
  // Waits for the decode to end before the test goes on, so that it is not still running when the
  // environment goes out of scope.
  if (!decode_task.empty()) env.wait_for_end(decode_task);
  // The rows whose answer other handlers share, told apart by their effect.
  EXPECT_FALSE(running->record->cancel_requested());
  // Had the task.cancel row been wired to task.get, the snapshot would match all the same and only
  // this check would fail.
  EXPECT_TRUE(cancelled->record->cancel_requested());
  EXPECT_TRUE(env.sources().contains("/allowed-x"));
  // The window.focus row was given a "paths" member for this check: wired to file.allowSources it
  // would also answer {"ok":true}, but would leave /focus-x among the sources.
  EXPECT_FALSE(env.sources().contains("/focus-x"));
  // Several rows answer {"ok":true}, so the missing file is what shows that file.delete ran.
  EXPECT_FALSE(std::filesystem::exists(work + "/tmp/delete.txt"));
  EXPECT_EQ(testing::text_of(dispatch_rpc(env.ctx(), table, "secure.get", testing::json_of(R"({"key":"gone"})"))),
            R"({"value":null})");
}

// Lookup is exact: letter case, a blank at either end, a lone module name or a missing letter
// makes another name. The bridge's names follow the same rule, so "resolve" without its dot and
// "Resolve.ping" are unknown too and do not go to the bridge.
TEST_F(DispatchFixture, NearMissesAreUnknown) {
  for (std::string_view name :
       {"ping", "", "Job.begin", "JOB.BEGIN", "task.Get", "file.allowSource", "file.allowsources", "job.begin ",
        " job.begin", "job", "job.", "task", "Resolve.ping", "RESOLVE.ping", "resolve", "resolve_ping",
        "host.Info", "update.Open"}) {
    EXPECT_EQ(call(name), "error:unknown_method") << '"' << name << '"';
    EXPECT_EQ(find_handler(table, name), nullptr) << name;
  }
  // A NUL inside the name is part of it, not its end.
  EXPECT_EQ(call(std::string_view("job.begin\0x", 11)), "error:unknown_method");
}

// Anything that begins with "resolve." belongs to the bridge, even the bare prefix or a name that
// no one defined. The timeout then goes by the exact name: "resolve.buildTimeline" gets 600
// seconds, while "resolve.buildtimeline" falls back to 60.
TEST_F(DispatchFixture, ResolveNamesGoToTheBridgeWithTheirTimeouts) {
  struct Case {
    std::string_view method;
    std::chrono::seconds timeout;
  } cases[] = {
      {"resolve.ping", 3s},           {"resolve.buildTimeline", 600s}, {"resolve.importSubtitles", 600s},
      {"resolve.clipTimeline", 600s}, {"resolve.context", 60s},        {"resolve.Ping", 60s},
      {"resolve.", 60s},              {"resolve.fooBar", 60s},         {"resolve.buildtimeline", 60s},
      {"resolve.ping ", 60s},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(is_resolve_method(c.method)) << c.method;
    EXPECT_EQ(resolve_timeout(c.method), c.timeout) << c.method;
    // These names have no rows of their own. That the call below ends in bridge_offline and not in
    // unknown_method shows that the prefix alone led it to the bridge.
    EXPECT_EQ(find_handler(table, c.method), nullptr) << c.method;
    // The bridge finds no live session.
    EXPECT_EQ(call(c.method), "error:bridge_offline") << c.method;
  }
  // Without the dot it is an ordinary name, which the table then has to know.
  EXPECT_FALSE(is_resolve_method("resolve"));
  EXPECT_FALSE(is_resolve_method("Resolve.ping"));
}

TEST_F(DispatchFixture, PingWhileResolveAbsentAndOnABrokenLock) {
  // With the flag set, ping gives the same code as without it, and reading the flag leaves the
  // lock intact.
  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.resolveAbsent = true; }));
  EXPECT_EQ(call("resolve.ping"), "error:bridge_offline");
  EXPECT_FALSE(lifecycle.broken());

  // An exception thrown inside with_state reaches the caller and leaves the lock broken for good,
  // which is the state that the rest of this test needs.
  EXPECT_THROW((void)lifecycle.with_state([](LifecycleState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Ping reads the state under the lock and so reports the broken lock before the bridge is asked.
  // The call goes to dispatch_rpc because the kind of the error is what counts here.
  RpcOutcome ping = dispatch_rpc(ctx, table, "resolve.ping", JsonValue());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, ErrorKind::BrokenLock);
  // A name that only looks like ping does not read the flag.
  EXPECT_EQ(call("resolve.Ping"), "error:bridge_offline");
  // Beginning a job needs the same lock, so it fails in the same way and gives out no lease.
  RpcOutcome begin = dispatch_rpc(ctx, table, "job.begin", JsonValue());
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().kind, ErrorKind::BrokenLock);
}

// Exemption goes by the whole name and not by module: task.get passes while task.forget does not,
// and a changed letter, a trailing blank or a line break loses the exemption.
TEST(AllowedDuringUpdate, ExactlyTheSixNames) {
  for (std::string_view name : {"job.end", "job.renew", "task.get", "task.cancel", "host.info", "resolve.ping"}) {
    EXPECT_TRUE(allowed_during_update(name)) << name;
  }
  for (std::string_view name : {"job.begin", "task.forget", "config.get", "file.create", "update.open",
                                "resolve.Ping", "resolve.context", "Task.get", "task.get ", "", "ping", "host.info\n"}) {
    EXPECT_FALSE(allowed_during_update(name)) << name;
  }
}

// The gate as the request handler runs it: begin_operation with the
// method's allowed_during_update flag, while "update.open" holds the update.
TEST(UpdateGate, WhileAnUpdateAppliesOnlyTheExemptMethodsPass) {
  Lifecycle lifecycle;
  // "update.open" is not exempt itself. It gets in because no update is being applied yet, and its
  // operation stays open for the whole test, as it would while its handler runs.
  ASSERT_TRUE(lifecycle.begin_operation(allowed_during_update("update.open")));
  // Succeeds although one operation is active, since that one is the update's own.
  ASSERT_TRUE(lifecycle.begin_update_apply());
  struct Case {
    std::string_view method;
    bool passes;
  } cases[] = {
      {"host.info", true},        {"task.get", true},     {"task.cancel", true},  {"job.renew", true},
      {"job.end", true},          {"resolve.ping", true}, {"job.begin", false},   {"config.get", false},
      {"file.create", false},     {"update.open", false}, {"task.forget", false}, {"resolve.context", false},
      {"no.such.method", false},
  };
  for (const Case& c : cases) {
    // The gate sees only the flag and does not look the name up, so "no.such.method" is refused
    // with update_busy here and let in once the update is over.
    auto admitted = lifecycle.begin_operation(allowed_during_update(c.method));
    EXPECT_EQ(admitted.has_value(), c.passes) << c.method;
    if (admitted) {
      // Each admitted operation is ended at once, while a refused one was not counted and must not
      // be ended. Otherwise the count checked at the end would be off.
      lifecycle.end_operation();
    } else {
      EXPECT_EQ(admitted.error(), Error{"update_busy"}) << c.method;
    }
  }
  // Clears the flag without ending the operation of "update.open", so the second loop shows that
  // the flag alone kept the other methods out.
  lifecycle.clear_updating();
  for (const Case& c : cases) {
    auto admitted = lifecycle.begin_operation(allowed_during_update(c.method));
    EXPECT_TRUE(admitted) << c.method << " after the update";
    if (admitted) lifecycle.end_operation();
  }
  // The one left is the operation of "update.open" from the start of the test.
  EXPECT_EQ(lifecycle.state()->active, 1u);
}

// A list, a number, a text or null in place of the parameter object counts as an object without
// members. The caller gets the error for the first member it lacks and no separate error for the
// wrong shape.
TEST_F(DispatchFixture, ParamsThatAreNotAnObjectReadAsMissing) {
  struct Case {
    std::string_view method;
    std::string_view missing;
  } cases[] = {
      {"job.renew", "error:missing_lease"},    {"job.end", "error:missing_lease"},
      {"task.get", "error:missing_taskId"},    {"task.cancel", "error:missing_taskId"},
      {"task.forget", "error:missing_taskId"},
  };
  for (std::string_view params : {"null", "[]", "[\"x\"]", "5", "\"lease\"", "{}", "true"}) {
    for (const Case& c : cases) EXPECT_EQ(call_json(c.method, params), c.missing) << c.method << " " << params;
    // Methods without required parameters work as usual.
    EXPECT_TRUE(call_json("job.begin", params).starts_with(R"({"lease":")")) << params;
  }
  EXPECT_TRUE(call("job.begin").starts_with(R"({"lease":")")) << "params absent";
}

// Values are not converted: 5 or true for a required text gives the same error as leaving the
// member out.
TEST_F(DispatchFixture, WrongKindOfRequiredTextIsMissing) {
  for (std::string_view value : {"5", "null", "true", "[]", "{}", "[\"a\"]"}) {
    EXPECT_EQ(call_json("task.get", std::string(R"({"taskId":)") + std::string(value) + "}"),
              "error:missing_taskId")
        << value;
    EXPECT_EQ(call_json("job.renew", std::string(R"({"lease":)") + std::string(value) + "}"), "error:missing_lease")
        << value;
  }
  // The name is exact: another letter case is another member.
  EXPECT_EQ(call_json("task.get", R"({"taskid":"x"})"), "error:missing_taskId");
  // Empty text still counts as given, so it is looked up like any other id and gives the state
  // "missing" instead of the missing_taskId error.
  EXPECT_EQ(call_json("task.get", R"({"taskId":""})"), R"({"state":"missing"})");
  // Other members have no effect.
  EXPECT_EQ(call_json("task.get", R"({"taskId":"nope","method":"job.begin"})"), R"({"state":"missing"})");
}

TEST_F(DispatchFixture, LeaseMethods) {
  const std::string a = call("job.begin");
  const std::string b = call("job.begin");
  ASSERT_TRUE(a.starts_with(R"({"lease":")") && b.starts_with(R"({"lease":")"));
  EXPECT_NE(a, b);
  // The lease has 48 characters: the wrapper {"lease":""} takes 12, so the whole answer is 60
  // long.
  EXPECT_EQ(a.size(), std::string(R"({"lease":""})").size() + 48);
  auto lease = parse_json(a)->get("lease");

  const JsonValue params = object_from_pairs({{"lease", lease}});
  EXPECT_EQ(call("job.renew", params), R"({"ok":true})");
  EXPECT_EQ(call("job.end", params), R"({"ok":true})");
  // Renewing an ended lease is an error, so a caller learns that its lease is gone, whereas ending
  // it once more is accepted and can be repeated freely.
  EXPECT_EQ(call("job.renew", params), "error:job_lease_missing");
  EXPECT_EQ(call("job.end", params), R"({"ok":true})") << "ending an unknown lease is not an error";
  // The lease in b is still held; ending the first one did not touch it.
  EXPECT_EQ(lifecycle.state()->leases.size(), 1u);

  // Sets the flag directly, and dispatch_rpc does not pass through the gate, so the refusal below
  // comes from job.begin itself.
  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.updating = true; }));
  EXPECT_EQ(call("job.begin"), "error:update_busy");
}

TEST_F(DispatchFixture, TaskMethods) {
  auto running = tasks.create_task();
  auto done = tasks.create_task();
  ASSERT_TRUE(running && done);
  running->record->set_bytes_total(40);
  running->record->set_bytes_done(10);
  // Finishing sets the state and the result but not the byte counts, which stay 0 in the snapshot
  // expected for this task.
  done->record->finish(object_from_pairs({{"path", "/w/x"}}));
  auto id = [](const NewTask& t) { return object_from_pairs({{"taskId", t.id}}); };

  const std::string runningSnap =
      R"({"bytesDone":10,"bytesTotal":40,"error":null,"result":null,"state":"running"})";
  const std::string doneSnap =
      R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":{"path":"/w/x"},"state":"done"})";
  EXPECT_EQ(call("task.get", id(*running)), runningSnap);
  EXPECT_EQ(call("task.cancel", id(*running)), runningSnap) << "the worker marks the record later";
  EXPECT_TRUE(running->record->cancel_requested());
  // A finished task keeps its state and its result when it is cancelled.
  EXPECT_EQ(call("task.cancel", id(*done)), doneSnap);
  EXPECT_EQ(call("task.get", id(*done)), doneSnap);

  // Forgetting does not need a finished task. The id is unknown from then on, to task.cancel as
  // well, and forgetting it a second time still succeeds.
  EXPECT_EQ(call("task.forget", id(*running)), R"({"ok":true})");
  EXPECT_EQ(call("task.get", id(*running)), R"({"state":"missing"})");
  EXPECT_EQ(call("task.cancel", id(*running)), R"({"state":"missing"})");
  EXPECT_EQ(call("task.forget", id(*running)), R"({"ok":true})");
}

}  // namespace
}  // namespace brimvale
