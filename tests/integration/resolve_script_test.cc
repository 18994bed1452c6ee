// The product's script for Resolve, under LuaJIT against the stub Fusion and
// Resolve (tests/resolve/run_with_stub.lua), as the peer of the real helper
// binary over real files and sockets: every resolve.* method, long answers
// in chunks, JSON that round-trips against the helper's own writer, a
// stopped and a restarted script. (Starting a helper when none runs is in
// resolve_script_launch_test.cc.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "support/helper_process.h"
#include "support/json_of.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

// Element `k` of an array value (Null when there is none).
const JsonValue& at(const JsonValue& v, std::size_t k) {
  // The static Null outlives the call, so a bad index or a value that is no array still gives a
  // valid reference. Nested lookups then end in a failed comparison, not a crash.
  static const JsonValue none;
  const auto* a = v.as_array();
  return a != nullptr && k < a->size() ? (*a)[k] : none;
}

// Quotes and escapes a path with the JSON writer, so that it can be spliced into the raw-string
// params below.
std::string json_string(std::string_view text) { return to_json_text(JsonValue(std::string(text))); }

class ResolveScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests use the helper without
    // checking it again.
    helper = HelperProcess::start();
    ASSERT_NE(helper, nullptr);
  }

  // The script in the helper's first default profile root, finding its
  // bridge folder from HOME as the helper does.
  std::unique_ptr<SimResolve> start_script(std::string_view workName = "script") {
    SimResolve::Options o;
    o.script = true;
    o.profilesRoot = helper->home().path() / ".local/share/DaVinciResolve/Fusion/Profiles";
    // Scripts started in one test share the helper's home, and with it the bridge folder, but need
    // a different `workName` each to keep their work folders apart.
    o.workDir = helper->home().path() / workName;
    o.env["HOME"] = helper->home().path().string();
    return std::make_unique<SimResolve>(o);
  }

  // Parses the reply for tests that look at single fields. Where the exact bytes matter, the tests
  // use `helper->rpc` directly.
  JsonValue call(std::string_view method, std::string_view params = "{}") {
    return json_of(helper->rpc(method, params));
  }

  // The request file as it stands now, so it shows the latest request only: after an answer in
  // pieces, that is a request for a piece and not the method first called.
  std::string last_request() { return read_whole_file(helper->work_dir() / "bridge/request.lua"); }

  std::unique_ptr<HelperProcess> helper;
};

TEST_F(ResolveScript, AnswersEveryMethod) {
  auto script = start_script();
  const JsonValue ping = call("resolve.ping");
  ASSERT_EQ(ping.get("ok"), JsonValue(true)) << to_json_text(ping);
  EXPECT_EQ(ping.get("result").get("session"), JsonValue(script->session()));
  EXPECT_EQ(ping.get("result").get("product"), JsonValue("DaVinci Resolve"));
  EXPECT_EQ(ping.get("result").get("script"), JsonValue("1.0.7"));

  const JsonValue context = call("resolve.context").get("result");
  EXPECT_EQ(context.get("timeline").get("startFrame"), JsonValue(86400.0));
  EXPECT_EQ(at(at(context.get("timeline").get("tracks").get("video"), 0).get("items"), 1).get("filePath"),
            JsonValue((script->media_dir() / "Take 2 (room).wav").string()));

  const std::string media = (script->media_dir() / "voice_over.wav").string();
  // The order of the calls matters from here on: the timeline built as "Cut" is the one the
  // subtitle import below must report.
  const JsonValue built = call("resolve.buildTimeline", R"({"name":"Cut","items":[{"path":)" + json_string(media) +
                                                            R"(,"start":0,"end":11}]})");
  EXPECT_EQ(to_json_text(built), R"({"ok":true,"result":{"built":true,"itemCount":1,"timelineName":"Cut"}})");

  // One cue, hence the item count of 1 expected below.
  const auto srt = helper->home().write_file("captions.srt", "1\n00:00:00,500 --> 00:00:01,000\nHi\n");
  const JsonValue subs = call("resolve.importSubtitles", R"({"path":)" + json_string(srt.string()) + "}");
  EXPECT_EQ(subs.get("result").get("timelineName"), JsonValue("Cut")) << to_json_text(subs);
  EXPECT_EQ(subs.get("result").get("itemCount"), JsonValue(1.0));

  // The audio goes to the folder the helper names, and can be read back.
  const JsonValue renderDir = call("file.renderDir").get("result");
  // This `ok` is a field of the method's own result, inside the envelope that `get("result")` has
  // already taken off. It is asserted because the next line dereferences the path.
  ASSERT_EQ(renderDir.get("ok"), JsonValue(true));
  const std::string dir(*renderDir.get("path").as_text());
  const JsonValue clip = call("resolve.clipTimeline", R"({"dir":)" + json_string(dir) + R"(,"name":"cut-audio"})");
  ASSERT_EQ(clip.get("ok"), JsonValue(true)) << to_json_text(clip);
  // The name is sent without an extension, and the answer must carry ".wav".
  EXPECT_EQ(clip.get("result").get("path"), JsonValue(dir + "/cut-audio.wav"));
  // The first four bytes of a WAV file are "RIFF", so this shows both that the file was written
  // and that the helper lets it be read.
  EXPECT_EQ(helper->get("/file?path=" + dir + "/cut-audio.wav&length=4").body, "RIFF");

  // The `resolve.` prefix alone routes a name to the script, so the refusal is the script's
  // `unknown_op` and not the `unknown_method` given for names outside the prefix.
  EXPECT_EQ(helper->rpc("resolve.noSuchThing"), R"({"error":"unknown_op","ok":false})");
  // Each control text sets up one fault, and the code expected after it belongs to that fault
  // alone, so a control must not add to the one before.
  script->set_control(R"({"timeline":false})");
  EXPECT_EQ(helper->rpc("resolve.context"), R"({"error":"no_timeline","ok":false})");
  script->set_control(R"({"project":false})");
  EXPECT_EQ(helper->rpc("resolve.clipTimeline"), R"({"error":"no_project","ok":false})");
  script->set_control(R"({"fail":["GetItemListInTrack"]})");
  EXPECT_EQ(helper->rpc("resolve.context"), R"({"error":"resolve_error","ok":false})");
  script->set_control("{}");
  EXPECT_EQ(call("resolve.ping").get("ok"), JsonValue(true)) << "the loop goes on after errors";
}

TEST_F(ResolveScript, ContextMakesTheClipsReadable) {
  auto script = start_script();
  const std::string target = "/file?path=" + (script->media_dir() / "broll_city.wav").string() + "&length=4";
  // This must come before the first `resolve.context` of the test: the same path is refused here
  // and readable after that call, so the call is what opened it. The refusal is bare text, not a
  // JSON envelope.
  EXPECT_EQ(helper->get(target).body, "path_not_allowed");
  ASSERT_EQ(call("resolve.context").get("ok"), JsonValue(true));
  EXPECT_EQ(helper->get(target).body, "RIFF");
}

TEST_F(ResolveScript, AFiveThousandItemContextArrivesInChunks) {
  auto script = start_script();
  script->set_control(R"({"items":5000})");
  const JsonValue context = call("resolve.context");
  // On failure the message holds a fresh ping, which tells a script that has stopped answering
  // from one that failed on this request only.
  ASSERT_EQ(context.get("ok"), JsonValue(true)) << helper->rpc("resolve.ping");
  const auto items = at(context.get("result").get("timeline").get("tracks").get("video"), 0).get("items").as_array();
  ASSERT_TRUE(items);
  // The 5000 extras follow two items the track has anyway. Index 2 is thus "Extra 1", and index
  // 4001 is "Extra 4000", an item deep in the list that would be wrong if pieces were lost or
  // swapped.
  EXPECT_EQ(items->size(), 5002u);
  EXPECT_EQ((*items)[4001].get("name"), JsonValue("Extra 4000"));
  EXPECT_NE(last_request().find("op = \"chunk\""), std::string::npos) << "fetched in pieces";
}

// Settings written by the helper's JSON writer pass through the script's
// decoder and encoder and come back as the same text.
TEST_F(ResolveScript, JsonRoundTripsAgainstTheHelpersWriter) {
  auto script = start_script();
  // Each part is hard for a Lua peer. `]=]` and `]==]` close Lua long strings, `[]` and `{}` are
  // both tables in Lua, and a nil cannot be kept in a table as null can in JSON. 9007199254740993
  // is 2^53 + 1, which a double cannot hold.
  const std::string tricky =
      R"({"text":"quote \" back \\ nl \n tab \t \u0001 \u2028 é 😀 ]=] ]==] }{","numbers":[0,-0.5,0.1,1e15,1e21,)"
      R"(1.5e-7,9007199254740993,123456789.125,-1e-300],"nested":{"a":[[],{}],"b":null,"c":false}})";
  ASSERT_EQ(call("config.set", R"({"patch":{"tricky":)" + tricky + "}}").get("ok"), JsonValue(true));
  const JsonValue stored = call("config.get").get("result");
  // The text to compare with is taken after the helper has stored and rewritten the settings, not
  // from `tricky`, whose spelling of numbers and escapes may differ. Both sides then come from a
  // writer, and the whole settings object makes the trip.
  const std::string text = to_json_text(stored);
  const std::string echoed = helper->rpc("resolve.echo", text);
  EXPECT_EQ(echoed, R"({"ok":true,"result":)" + text + "}");
}

// The stub's request log (--log) has a line for each request the script
// answered, with the op and the params it was given, the pieces of a long
// answer included.
TEST_F(ResolveScript, LogsEachRequestItAnswers) {
  auto script = start_script();
  const auto srt = helper->home().write_file("log.srt", "1\n00:00:00,500 --> 00:00:01,000\nHi\n");
  ASSERT_EQ(call("resolve.importSubtitles", R"({"path":)" + json_quote(srt.string()) + "}").get("ok"), JsonValue(true));
  // Enough items to make the context answer too long for one piece, which the count of pieces
  // below relies on.
  script->set_control(R"({"items":3000})");
  ASSERT_EQ(call("resolve.context").get("ok"), JsonValue(true));
  ASSERT_EQ(call("resolve.echo", R"({"a":[1,"]=]",null],"b":{}})").get("ok"), JsonValue(true));

  std::vector<JsonValue> seen;
  // Filled completely before the first search, because `find` returns pointers into this vector
  // and a later `push_back` could leave them dangling.
  for (const auto& line : script->log_lines()) seen.push_back(json_of(line));
  // Gives the first entry with that op, or null. The log names ops without the `resolve.` prefix.
  const auto find = [&](std::string_view op) -> const JsonValue* {
    for (const auto& e : seen) {
      if (e.get("op") == JsonValue(std::string(op))) return &e;
    }
    return nullptr;
  };
  const JsonValue* import = find("importSubtitles");
  ASSERT_NE(import, nullptr) << script->log_lines().size();
  EXPECT_EQ(import->get("params").get("path"), JsonValue(srt.string()));
  EXPECT_EQ(import->get("session"), JsonValue(script->session()));
  const JsonValue* echo = find("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(to_json_text(echo->get("params")), R"({"a":[1,"]=]",null],"b":{}})");
  // `params` is logged as a value and `json` as a string holding the same text, so the two checks
  // compare different types.
  EXPECT_EQ(echo->get("json"), JsonValue(R"({"a":[1,"]=]",null],"b":{}})"));
  const JsonValue* context = find("context");
  ASSERT_NE(context, nullptr);
  std::size_t pieces = 0;
  for (const auto& e : seen) {
    // A request for a piece has an id of its own and names the request it continues in `of`, so
    // pieces of any other answer are not counted.
    if (e.get("op") == JsonValue("chunk") && e.get("params").get("of") == context->get("id")) ++pieces;
  }
  EXPECT_GE(pieces, 2u) << "the long context came in pieces, each logged";
  for (const auto& e : seen) {
    EXPECT_TRUE(e.get("id").as_text().has_value()) << to_json_text(e);
  }
}

TEST_F(ResolveScript, AStoppedScriptIsOfflineAndARestartedOneTakesOver) {
  // The object is kept after `stop()`, since its session is compared with that of the second
  // script below.
  auto first = start_script("first");
  ASSERT_EQ(call("resolve.ping").get("ok"), JsonValue(true));
  first->stop();
  EXPECT_EQ(helper->rpc("resolve.ping"), R"({"error":"bridge_offline","ok":false})");
  auto second = start_script("second");
  EXPECT_NE(second->session(), first->session());
  // An `ok` alone would not show who answered; the session in the reply proves that it was the new
  // script.
  EXPECT_EQ(call("resolve.ping").get("result").get("session"), JsonValue(second->session()));
}

}  // namespace
}  // namespace brimvale::testing
