// The bridge, the resolve.* methods and their routing in-process, against a
// peer in a process of its own: the product's script under LuaJIT against
// the stub Resolve (tests/resolve/run_with_stub.lua) wherever it can play
// the part, and the simulated Resolve (tools/sim_resolve.py) for what only
// the simulator makes: answers that are malformed, late, for another id or
// missing, replies chosen by the test, chunking chosen by the test, a slow
// poll, sessions of chosen names and blocks at the top level.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/resolve_methods.h"
#include "json/json_text.h"
#include "main/helper_methods.h"
#include "rpc/allowed_sources.h"
#include "rpc/dispatcher.h"
#include "support/json_of.h"
#include "support/rpc_records.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"
#include "update/update_record.h"

namespace brimvale {
namespace {

using testing::json_of;

using namespace std::chrono_literals;

class BridgeCall : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::filesystem::path profiles = scratch / "Profiles";
  std::filesystem::path defaultDir_ = scratch / "work/bridge";
  Bridge bridge{defaultDir_, {profiles}};

  // The session name is part of both folders, so peers with different names do not share request
  // files or logs.
  testing::SimResolve::Options options(std::string session = "sim-1") {
    testing::SimResolve::Options o;
    o.profilesRoot = profiles;
    o.session = session;
    o.bridgeDir = scratch / ("peer-" + session);
    o.workDir = scratch / ("sim-" + session);
    return o;
  }

  // The product's script in the profile `profile`, on its bridge folder
  // `peer-<profile>`; it chooses its own session name.
  testing::SimResolve::Options script_options(std::string profile = "Default") {
    testing::SimResolve::Options o;
    o.script = true;
    o.profilesRoot = profiles;
    o.profile = profile;
    o.bridgeDir = scratch / ("peer-" + profile);
    o.workDir = scratch / ("script-" + profile);
    return o;
  }

  // The requests the peer saw (answers' own log lines left out).
  static std::vector<JsonValue> requests(const testing::SimResolve& sim) {
    // The log is read afresh on each call and grows for as long as the peer lives, so tests
    // compare sizes before and after a call or look at the last entry.
    std::vector<JsonValue> out;
    for (const auto& line : sim.log_lines()) {
      JsonValue v = json_of(line);
      if (!v.get("op").is_null()) out.push_back(std::move(v));
    }
    return out;
  }

  // Ten seconds is room for a slow machine, not an expected duration; tests about timeouts pass
  // their own value.
  Result<JsonValue> call(std::string_view op, const JsonValue& params, std::chrono::milliseconds timeout = 10s) {
    return bridge.call(op, params, timeout);
  }
};

TEST_F(BridgeCall, WritesTheExactRequestText) {
  testing::SimResolve sim(script_options());
  // Params travel as JSON inside a Lua long string, which ends at the first closing bracket of its
  // own level. The text "]=]" would end a [=[ string early, so that case must move up to [==[ ...
  // ]==]. Absent params are written as null. The `json` column is a regular expression, hence the
  // backslashes.
  const struct {
    const char* name;
    JsonValue params;
    const char* json;
  } cases[] = {{"empty object", JsonValue::object(), R"(\[=\[\{\}\]=\])"},
               {"absent params", JsonValue(), R"(\[=\[null\]=\])"},
               {"closing bracket inside", JsonValue("]=]"), R"(\[==\["\]=\]"\]==\])"}};
  for (const auto& c : cases) {
    const auto r = call("ping", c.params);
    ASSERT_TRUE(r) << c.name << ": " << r.error().code;
    const std::string text = testing::read_whole_file(sim.bridge_dir() / "request.lua");
    // The raw string needs the `re` delimiter because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one. The session name is pasted into the
    // pattern unescaped, so it must hold no regex characters.
    const std::regex expected(std::string(R"re(return \{ id = "([0-9a-f]{16})", session = ")re") + sim.session() +
                              R"re(", time = (\d+), op = "ping", json = )re" + c.json + R"( \}\n)");
    std::smatch m;
    // regex_match requires the whole file to fit, so extra text before or after the record fails
    // too.
    ASSERT_TRUE(std::regex_match(text, m, expected)) << c.name << ": " << text;
    // The id in the file must be the one the peer logged last, which ties the text just read to
    // this call and not to the case before it.
    EXPECT_EQ(requests(sim).back().get("id").as_text(), std::optional<std::string_view>(m[1].str())) << c.name;
    EXPECT_EQ(requests(sim).back().get("params"), c.params) << c.name;
  }
}


TEST_F(BridgeCall, PassesResultsAndErrorCodesThrough) {
  testing::SimResolve sim(options());
  // Success needs a boolean true: 1 and "true" both count as failure. A failed reply passes on its
  // error when that is text; if it is missing or a number, as in {"error":5}, the code becomes
  // bridge_error. A `chunks` value that is no number is ignored and the result is taken directly.
  const struct {
    const char* reply;
    const char* result;  // nullptr when the call fails
    const char* error;
  } cases[] = {
      {R"({"ok":true,"result":{"a":[1,2.5,{"b":null}],"t":"\u00e9"}})", "{\"a\":[1,2.5,{\"b\":null}],\"t\":\"\xc3\xa9\"}", nullptr},
      {R"({"ok":true})", "null", nullptr},
      {R"({"ok":false,"error":"timeline_locked"})", nullptr, "timeline_locked"},
      {R"({"ok":1,"error":"not_boolean"})", nullptr, "not_boolean"},
      {R"({"ok":"true","result":1})", nullptr, "bridge_error"},
      {R"({"ok":false})", nullptr, "bridge_error"},
      {R"({"error":5})", nullptr, "bridge_error"},
      {R"({"chunks":"many","ok":true,"result":7})", "7", nullptr},
  };
  for (const auto& c : cases) {
    sim.set_control(std::string(R"({"echo":{"reply":)") + c.reply + "}}");
    const auto r = call("echo", JsonValue());
    if (c.result != nullptr) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().code;
      EXPECT_EQ(to_json_text(*r), c.result) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().code, c.error) << c.reply;
    }
  }
}

TEST_F(BridgeCall, UnreadableAnswersAreBadResponses) {
  testing::SimResolve sim(options());
  // The modes spoil the answer in different ways, yet the caller must see one and the same code.
  // The "*" key applies the control to the ping sent here without naming it.
  for (const char* mode : {"badHex", "oddHex", "badUtf8", "notJson"}) {
    sim.set_control(std::string(R"({"*":{"mode":")") + mode + "\"}}");
    const auto r = call("ping", JsonValue::object());
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().code, "bridge_bad_response") << mode;
  }
}

TEST_F(BridgeCall, IgnoresAnAnswerForAnotherIdSavedInTheSameSecond) {
  auto o = options();
  // With coarse modification times, two answers saved shortly after one another can bear the same
  // time. A reader that looked for a changed time alone could stop at the answer for the other id
  // and miss its own, so the call has to go by the id and keep looking.
  o.extraArgs = {"--coarse-mtime"};
  testing::SimResolve sim(o);
  sim.set_control(R"({"echo":{"mode":"otherId","delayMs":50}})");
  const auto r = call("echo", json_of(R"({"n":1})"));
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(to_json_text(*r), R"({"n":1})");
}

TEST_F(BridgeCall, JoinsChunkedAnswers) {
  testing::SimResolve sim(options());
  JsonValue params = JsonValue::object();
  // Long enough to be cut into many pieces at a chunk size of 10, with a two-byte character and a
  // Lua closing bracket that must survive both the request and the joining.
  params.insert("text", JsonValue(std::string(300, 'x') + "\xc3\xa9]=]"));
  params.insert("list", json_of("[1,2,3]"));
  // `chunks` is the number of chunk requests expected; 0 means the exact number is left open and
  // at least one is enough. The announced count may be text, "2", and a fraction is cut, not
  // rounded: 3.9 leads to three requests.
  const struct {
    const char* control;
    std::size_t chunks;
  } cases[] = {
      {R"({"echo":{"chunks":2}})", 2},
      {R"({"echo":{"chunks":2,"chunksValue":"2"}})", 2},
      {R"({"echo":{"chunks":3,"chunksValue":3.9}})", 3},
      {R"({"echo":{"chunkSize":10}})", 0},
  };
  for (const auto& c : cases) {
    sim.set_control(c.control);
    // Earlier cases stay in the log, so this call's entries start at index `before`: first the
    // echo request, then its chunk requests.
    const std::size_t before = requests(sim).size();
    const auto r = call("echo", params);
    ASSERT_TRUE(r) << c.control << ": " << r.error().code;
    EXPECT_EQ(*r, params) << c.control;
    const auto seen = requests(sim);
    ASSERT_GT(seen.size(), before + 1) << c.control;
    const JsonValue& first = seen[before];
    EXPECT_EQ(first.get("op").as_text(), std::optional<std::string_view>("echo"));
    std::vector<std::string> ids = {std::string(*first.get("id").as_text())};
    for (std::size_t k = before + 1; k < seen.size(); ++k) {
      const JsonValue& chunk = seen[k];
      EXPECT_EQ(chunk.get("op").as_text(), std::optional<std::string_view>("chunk")) << c.control;
      // Chunk numbers start at 1: the entry right after the echo is at before + 1 and must ask for
      // index 1.
      EXPECT_EQ(chunk.get("params").get("index").as_number(), std::optional<double>(double(k - before))) << c.control;
      // Each chunk request has an id of its own and names the answer it belongs to through the id
      // of the echo request.
      EXPECT_EQ(chunk.get("params").get("of").as_text(), first.get("id").as_text()) << c.control;
      ids.emplace_back(*chunk.get("id").as_text());
    }
    if (c.chunks != 0) {
      // One more than the chunks, for the echo itself: three chunks make four log entries.
      EXPECT_EQ(seen.size() - before, c.chunks + 1) << c.control;
    }
    // Sorting brings equal ids next to each other. Answers are told apart by id, so a repeated one
    // could let an earlier answer pass for a later one.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids repeat: " << c.control;
  }
}

TEST_F(BridgeCall, ChunksThatDoNotJoinIntoJsonAreBadResponses) {
  testing::SimResolve sim(options());
  // An announced count of 0 joins to an empty text, and a count of 1 for an answer cut in two
  // yields just its first part. Neither is JSON, so the call must fail instead of returning a
  // partial value.
  for (const char* control : {R"({"echo":{"chunksValue":0}})", R"({"echo":{"chunks":2,"chunksValue":1}})"}) {
    sim.set_control(control);
    const auto r = call("echo", json_of(R"({"a":"bcdefgh"})"));
    ASSERT_FALSE(r) << control;
    EXPECT_EQ(r.error().code, "bridge_bad_response") << control;
  }
}

TEST_F(BridgeCall, UnansweredCallsTimeOutAndAnUnansweredPingMeansOffline) {
  testing::SimResolve sim(options());
  sim.set_control(R"({"*":{"mode":"silent"}})");
  // An unanswered "ping" is reported as offline, other operations as a timeout. The name is
  // matched exactly, so "Ping" counts as another operation. A timeout of 0 ms must end the call as
  // well, not mean an endless wait.
  EXPECT_EQ(call("ping", JsonValue::object(), 200ms).error().code, "bridge_offline");
  EXPECT_EQ(call("Ping", JsonValue::object(), 200ms).error().code, "bridge_timeout");
  EXPECT_EQ(call("echo", JsonValue::object(), 0ms).error().code, "bridge_timeout");
  // A late answer within the timeout is still taken.
  sim.set_control(R"({"*":{"delayMs":300}})");
  EXPECT_TRUE(call("echo", JsonValue::object(), 5s));
}

TEST_F(BridgeCall, RefusesNamesTheRequestFileCannotHold) {
  EXPECT_EQ(call("", JsonValue()).error().code, "bridge_offline");  // no session yet
  {
    testing::SimResolve sim(options());
    // The same empty name gave bridge_offline above, so the session is looked up before the name
    // is judged. Names with a space, a quote or a non-ASCII byte are refused with a peer present.
    for (const char* op : {"", "two words", "quote\"", "caf\xc3\xa9"}) {
      EXPECT_EQ(call(op, JsonValue()).error().code, "bad_request") << op;
    }
  }
  // The session name goes into the request as well, so a space in it refuses a call whose
  // operation name is fine. The inner scope has already ended the first peer, which leaves this
  // one as the session to use.
  testing::SimResolve bad(options("bad name"));
  EXPECT_EQ(call("ping", JsonValue()).error().code, "bad_request");
}

TEST_F(BridgeCall, TalksToTheNewestLiveSessionInItsOwnDirectory) {
  // The two peers use different profiles, so both stay announced at once and the bridge has to
  // choose between them.
  testing::SimResolve first(script_options("One"));
  std::this_thread::sleep_for(20ms);  // distinct modification times
  auto second = std::make_unique<testing::SimResolve>(script_options("Two"));
  ASSERT_NE(first.session(), second->session());
  const auto r = call("ping", JsonValue::object());
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->get("session").as_text(), std::optional<std::string_view>(second->session()));
  // The request went to the folder the session announced; the bridge's own folder stays untouched.
  EXPECT_FALSE(std::filesystem::exists(defaultDir_ / "request.lua"));

  // Once the newest announces that it stopped, the older one is used.
  second->stop();
  const auto after = call("ping", JsonValue::object());
  ASSERT_TRUE(after) << after.error().code;
  EXPECT_EQ(after->get("session").as_text(), std::optional<std::string_view>(first.session()));
}

TEST_F(BridgeCall, UsesItsOwnBridgeDirectoryWhenTheRecordNamesNone) {
  auto o = options();
  // The peer listens in the bridge's own folder but does not announce it, so the call succeeds
  // only if the bridge falls back to that folder.
  o.bridgeDir = defaultDir_;
  o.announceDir = false;
  o.extraArgs = {"--nest", "top"};  // the block at the top level, not under Global
  testing::SimResolve sim(o);
  const auto r = call("ping", JsonValue::object());
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_TRUE(std::filesystem::exists(defaultDir_ / "request.lua"));
}

TEST_F(BridgeCall, ConcurrentCallsRunOneAfterAnother) {
  // The peer looks for requests only every 100 ms: requests written side by
  // side would replace each other before it read them.
  auto o = options();
  o.extraArgs = {"--poll-ms", "100"};
  testing::SimResolve sim(o);
  std::vector<std::future<Result<JsonValue>>> calls;
  for (int k = 0; k < 4; ++k) {
    calls.push_back(std::async(std::launch::async, [this, k] {
      JsonValue params = JsonValue::object();
      // The number comes back through the echo, so a request that was overwritten or an answer
      // handed to the wrong caller shows up as a timeout or a wrong k.
      params.insert("k", JsonValue(k));
      return call("echo", params, 5s);
    }));
  }
  for (int k = 0; k < 4; ++k) {
    const auto r = calls[k].get();
    ASSERT_TRUE(r) << k << ": " << r.error().code;
    EXPECT_EQ(r->get("k").as_number(), std::optional<double>(k));
  }
}

// Runs resolve_method without the method table, on a context whose parts the test can inspect.
// `ctx` and `sources` are references into `records`, so `records` must be declared before them.
class ResolveMethod : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  Bridge bridge{scratch / "work/bridge", {scratch / "Profiles"}};
  testing::RpcRecords records;
  RpcContext& ctx = records.ctx();
  AllowedSources& sources = records.sources();

  testing::SimResolve::Options options() {
    testing::SimResolve::Options o;
    o.profilesRoot = scratch / "Profiles";
    o.bridgeDir = scratch / "peer";
    o.workDir = scratch / "sim";
    return o;
  }
};

TEST_F(ResolveMethod, ContextRegistersTheTimelineMediaAndReturnsTheResultUnchanged) {
  testing::SimResolve sim(options());
  const auto r = resolve_method(ctx, bridge, "resolve.context", JsonValue::object(), 60s);
  ASSERT_TRUE(r) << r.error().code;
  const auto paths = timeline_file_paths(*r);
  ASSERT_FALSE(paths.empty());
  for (const auto& p : paths) {
    EXPECT_TRUE(sources.contains(p)) << p;
    EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
  }
  // Nothing else becomes readable, and other methods register nothing.
  EXPECT_FALSE(sources.contains((sim.media_dir() / "other.wav").string()));
  // The reply has the shape of a timeline with one media item, so its path would be registered if
  // the decision rested on the shape of the result and not on the method.
  sim.set_control(R"({"echo":{"reply":{"ok":true,"result":{"timeline":{"tracks":{"video":[{"items":[{"filePath":"/x/y.wav"}]}]}}}}}})");
  ASSERT_TRUE(resolve_method(ctx, bridge, "resolve.echo", JsonValue::object(), 60s));
  EXPECT_FALSE(sources.contains("/x/y.wav"));
}

TEST_F(ResolveMethod, TheRestOfTheNameIsTheOperation) {
  // "resolve." leaves an empty operation name. Without a session the missing session is reported
  // first; with one, the name is refused.
  EXPECT_EQ(resolve_method(ctx, bridge, "resolve.", JsonValue(), 60s).error().code, "bridge_offline");
  testing::SimResolve sim(options());
  EXPECT_EQ(resolve_method(ctx, bridge, "resolve.", JsonValue(), 60s).error().code, "bad_request");
  // This code comes from the peer, since "fooBar" appears in its log below.
  EXPECT_EQ(resolve_method(ctx, bridge, "resolve.fooBar", JsonValue(), 60s).error().code, "unknown_op");
  const auto r = resolve_method(ctx, bridge, "resolve.buildTimeline", json_of(R"({"name":"Cut 1"})"), 600s);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->get("timelineName").as_text(), std::optional<std::string_view>("Cut 1"));
  std::vector<std::string> ops;
  for (const auto& line : sim.log_lines()) {
    const JsonValue entry = json_of(line);
    if (auto op = entry.get("op").as_text()) ops.emplace_back(*op);
  }
  // The refused empty name is absent from the log, so it was stopped before a request reached the
  // peer.
  EXPECT_EQ(ops, (std::vector<std::string>{"fooBar", "buildTimeline"}));
}

// With a live session, "resolve.ping" reaches the script unless Resolve was
// reported absent; then it is refused before any request is written.
TEST(ResolveRouting, PingCheckKeepsAbsentResolveOffTheBridge) {
  testing::TempDir scratch;
  Bridge bridge{scratch / "work/bridge", {scratch / "Profiles"}};
  testing::RpcRecords records;
  Lifecycle& lifecycle = records.lifecycle();
  UpdateRecord updates;
  // Calls go through the full table because the check on "resolve.ping" belongs to the routing;
  // calling the bridge directly would pass it by.
  const MethodTable table = helper_method_table(bridge, updates);
  testing::SimResolve::Options options;
  options.script = true;
  options.profilesRoot = scratch / "Profiles";
  options.bridgeDir = scratch / "peer";
  options.workDir = scratch / "script";
  testing::SimResolve sim(options);
  // Reads the whole log again on each use, so the lists below grow from step to step and also show
  // the order of arrival.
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
  // A live script is waiting, so an offline answer here can come from the flag alone and not from
  // a missing session.
  RpcOutcome refused = dispatch_rpc(records.ctx(), table, "resolve.ping", JsonValue());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bridge_offline");
  EXPECT_FALSE(std::filesystem::exists(scratch / "peer" / "request.lua"));
  EXPECT_TRUE(ops().empty());

  // Only the exact name is checked: another letter case goes through.
  (void)dispatch_rpc(records.ctx(), table, "resolve.Ping", JsonValue());
  // The outcome of the call is dropped on purpose; what counts is that the operation arrived at
  // the script with its letter case kept.
  EXPECT_EQ(ops(), std::vector<std::string>{"Ping"});

  // Clearing the flag is enough to let the next ping through: the state is looked at on each call,
  // not fixed when the table is built.
  ASSERT_TRUE(lifecycle.with_state([](LifecycleState& s) { s.resolveAbsent = false; }));
  RpcOutcome answered = dispatch_rpc(records.ctx(), table, "resolve.ping", JsonValue());
  EXPECT_TRUE(answered) << answered.error().code;
  EXPECT_EQ(ops(), (std::vector<std::string>{"Ping", "ping"}));
}

}  // namespace
}  // namespace brimvale
