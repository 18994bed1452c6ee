#include "main/helper_methods.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.h"
#include "json/json_text.h"
#include "lifecycle/lifecycle.h"
#include "rpc/dispatcher.h"
#include "rpc/task_registry.h"
#include "support/rpc_records.h"
#include "support/scratch_dir.h"
#include "support/sim_resolve.h"
#include "update/update_record.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// Every name the dispatcher answers apart from the "resolve." ones.
constexpr std::string_view kTableMethods[] = {
    "job.begin",      "job.renew",         "job.end",        "task.get",      "task.cancel",
    "task.forget",    "file.stat",         "file.create",    "file.delete",   "file.writeText",
    "file.renderDir", "file.allowSources", "config.get",     "config.set",    "secure.get",
    "secure.set",     "secure.clear",      "host.info",      "shell.reveal",  "shell.openExternal",
    "window.focus",   "http.request",      "upload.start",   "ffmpeg.decode", "update.start",
    "update.open",
};

// The helper's table over fresh records and a bridge that finds no live
// session.
struct DispatchFixture : ::testing::Test {
  testing::RpcRecords records{47821};
  Lifecycle& lifecycle = records.lifecycle();
  TaskRegistry& tasks = records.tasks();
  RpcContext& ctx = records.ctx();
  Bridge bridge{records.scratch() / "work/bridge", {records.scratch() / "Profiles"}};
  UpdateRecord updates;
  const MethodTable table = helper_method_table(bridge, updates);

  // The outcome as the envelope would carry it: the result's JSON text, or
  // "error:" and the code.
  std::string call(std::string_view method, const JsonValue& params = JsonValue()) {
    RpcOutcome outcome = dispatch_rpc(ctx, table, method, params);
    if (!outcome) return "error:" + outcome.error().code;
    return to_json_text(*outcome);
  }
  std::string call_json(std::string_view method, std::string_view paramsText) {
    auto params = parse_json(paramsText);
    EXPECT_TRUE(params) << paramsText;
    return call(method, params ? *params : JsonValue());
  }
};

TEST_F(DispatchFixture, EveryTableNameHasAHandler) {
  for (std::string_view name : kTableMethods) EXPECT_NE(find_handler(table, name), nullptr) << name;
}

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
    EXPECT_EQ(find_handler(table, c.method), nullptr) << c.method;
    // The bridge finds no live session.
    EXPECT_EQ(call(c.method), "error:bridge_offline") << c.method;
  }
  EXPECT_FALSE(is_resolve_method("resolve"));
  EXPECT_FALSE(is_resolve_method("Resolve.ping"));
}

TEST_F(DispatchFixture, PingWhileResolveAbsentAndOnABrokenLock) {
  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.resolveAbsent = true; }));
  EXPECT_EQ(call("resolve.ping"), "error:bridge_offline");
  EXPECT_FALSE(lifecycle.broken());

  EXPECT_THROW((void)lifecycle.with_state([](LifecycleState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  RpcOutcome ping = dispatch_rpc(ctx, table, "resolve.ping", JsonValue());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().noAnswer);
  // A name that only looks like ping does not read the flag.
  EXPECT_EQ(call("resolve.Ping"), "error:bridge_offline");
  RpcOutcome begin = dispatch_rpc(ctx, table, "job.begin", JsonValue());
  ASSERT_FALSE(begin);
  EXPECT_TRUE(begin.error().noAnswer);
}

// With a live session, "resolve.ping" reaches the script unless Resolve was
// reported absent; then it is refused before any request is written.
TEST(ResolveRouting, PingCheckKeepsAbsentResolveOffTheBridge) {
  testing::ScratchDir scratch;
  Bridge bridge{scratch / "work/bridge", {scratch / "Profiles"}};
  testing::RpcRecords records;
  Lifecycle& lifecycle = records.lifecycle();
  UpdateRecord updates;
  const MethodTable table = helper_method_table(bridge, updates);
  testing::SimResolve::Options options;
  options.profilesRoot = scratch / "Profiles";
  options.bridgeDir = scratch / "peer";
  options.workDir = scratch / "sim";
  testing::SimResolve sim(options);
  auto ops = [&] {
    std::vector<std::string> seen;
    for (const std::string& line : sim.log_lines()) {
      auto entry = parse_json(line);
      if (!entry) continue;
      if (auto op = entry->get("op").as_text()) seen.emplace_back(*op);
    }
    return seen;
  };

  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.resolveAbsent = true; }));
  RpcOutcome refused = dispatch_rpc(records.ctx(), table, "resolve.ping", JsonValue());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bridge_offline");
  EXPECT_FALSE(std::filesystem::exists(scratch / "peer" / "request.lua"));
  EXPECT_TRUE(ops().empty());

  // Only the exact name is checked: another letter case goes through.
  (void)dispatch_rpc(records.ctx(), table, "resolve.Ping", JsonValue());
  EXPECT_EQ(ops(), std::vector<std::string>{"Ping"});

  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.resolveAbsent = false; }));
  RpcOutcome answered = dispatch_rpc(records.ctx(), table, "resolve.ping", JsonValue());
  EXPECT_TRUE(answered) << answered.error().code;
  EXPECT_EQ(ops(), (std::vector<std::string>{"Ping", "ping"}));
}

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
  ASSERT_TRUE(lifecycle.begin_operation(allowed_during_update("update.open")));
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
    auto admitted = lifecycle.begin_operation(allowed_during_update(c.method));
    EXPECT_EQ(admitted.has_value(), c.passes) << c.method;
    if (admitted) {
      lifecycle.end_operation();
    } else {
      EXPECT_EQ(admitted.error(), Error{"update_busy"}) << c.method;
    }
  }
  lifecycle.clear_updating();
  for (const Case& c : cases) {
    auto admitted = lifecycle.begin_operation(allowed_during_update(c.method));
    EXPECT_TRUE(admitted) << c.method << " after the update";
    if (admitted) lifecycle.end_operation();
  }
  EXPECT_EQ(lifecycle.state()->active, 1u);
}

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
  EXPECT_EQ(call_json("task.get", R"({"taskId":""})"), R"({"state":"missing"})");
  // Other members have no effect.
  EXPECT_EQ(call_json("task.get", R"({"taskId":"nope","method":"job.begin"})"), R"({"state":"missing"})");
}

TEST_F(DispatchFixture, LeaseMethods) {
  const std::string a = call("job.begin");
  const std::string b = call("job.begin");
  ASSERT_TRUE(a.starts_with(R"({"lease":")") && b.starts_with(R"({"lease":")"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string(R"({"lease":""})").size() + 48);
  auto lease = parse_json(a)->get("lease");

  const JsonValue params = object_from_pairs({{"lease", lease}});
  EXPECT_EQ(call("job.renew", params), R"({"ok":true})");
  EXPECT_EQ(call("job.end", params), R"({"ok":true})");
  EXPECT_EQ(call("job.renew", params), "error:job_lease_missing");
  EXPECT_EQ(call("job.end", params), R"({"ok":true})") << "ending an unknown lease is not an error";
  EXPECT_EQ(lifecycle.state()->leases.size(), 1u);

  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.updating = true; }));
  EXPECT_EQ(call("job.begin"), "error:update_busy");
}

TEST_F(DispatchFixture, TaskMethods) {
  auto running = tasks.create_task();
  auto done = tasks.create_task();
  ASSERT_TRUE(running && done);
  running->record->set_bytes_total(40);
  running->record->set_bytes_done(10);
  done->record->finish(object_from_pairs({{"path", "/w/x"}}));
  auto id = [](const NewTask& t) { return object_from_pairs({{"taskId", t.id}}); };

  const std::string runningSnap =
      R"({"bytesDone":10,"bytesTotal":40,"error":null,"result":null,"state":"running"})";
  const std::string doneSnap =
      R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":{"path":"/w/x"},"state":"done"})";
  EXPECT_EQ(call("task.get", id(*running)), runningSnap);
  EXPECT_EQ(call("task.cancel", id(*running)), runningSnap) << "the worker marks the record later";
  EXPECT_TRUE(running->record->cancel_requested());
  EXPECT_EQ(call("task.cancel", id(*done)), doneSnap);
  EXPECT_EQ(call("task.get", id(*done)), doneSnap);

  EXPECT_EQ(call("task.forget", id(*running)), R"({"ok":true})");
  EXPECT_EQ(call("task.get", id(*running)), R"({"state":"missing"})");
  EXPECT_EQ(call("task.cancel", id(*running)), R"({"state":"missing"})");
  EXPECT_EQ(call("task.forget", id(*running)), R"({"ok":true})");
}

}  // namespace
}  // namespace brimvale
