// The installed script for Resolve under LuaJIT against the stub Resolve
// behaving as the versions and editions that differ (the stub's profiles),
// with the real helper: every operation on every profile that matters, the
// free edition's limits (no io, no window), renders that never write
// outside the render folder or over a file, and a Resolve that is killed
// while a call waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "json/json_text.h"
#include "platform/paths.h"
#include "support/helper_process.h"
#include "support/json_of.h"
#include "support/sim_resolve.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

std::string json_string(std::string_view text) { return to_json_text(JsonValue(std::string(text))); }

const JsonValue& at(const JsonValue& v, std::size_t k) {
  static const JsonValue none;
  const auto* a = v.as_array();
  return a != nullptr && k < a->size() ? (*a)[k] : none;
}

// The text inside the braces of the first "<key> = {" of `text` at the
// given depth of tabs, braces in strings skipped; "" when there is none.
std::string block_of(const std::string& text, const std::string& opener) {
  const auto open = text.find(opener);
  if (open == std::string::npos) return {};
  int depth = 1;
  bool quoted = false;
  for (std::size_t i = open + opener.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '{') {
      ++depth;
    } else if (!quoted && c == '}' && --depth == 0) {
      return text.substr(open + opener.size(), i - open - opener.size());
    }
  }
  return {};
}

class ResolveProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    helper = HelperProcess::start();
    ASSERT_NE(helper, nullptr);
  }

  std::unique_ptr<SimResolve> start_script(const std::string& profile, bool awaitSession = true) {
    SimResolve::Options o;
    o.script = true;
    o.resolveProfile = profile;
    o.awaitSession = awaitSession;
    o.profilesRoot = helper->home().path() / ".local/share/DaVinciResolve/Fusion/Profiles";
    o.workDir = helper->home().path() / ("script-" + profile);
    o.env["HOME"] = helper->home().path().string();
    return std::make_unique<SimResolve>(o);
  }

  JsonValue call(std::string_view method, std::string_view params = "{}") {
    return json_of(helper->rpc(method, params));
  }

  std::string render_dir() { return std::string(*call("file.renderDir").get("result").get("path").as_text()); }

  std::unique_ptr<HelperProcess> helper;
};

struct Profile {
  const char* name;
  const char* product;
  const char* version;
  bool subtitles;  // AddTrack("subtitle") exists (18.5 and later)
};

const Profile kProfiles[] = {
    {"free-18.1", "DaVinci Resolve", "18.1.4.9", false},
    {"free-19.1", "DaVinci Resolve", "19.1.3.7", true},
    {"studio-19.1", "DaVinci Resolve Studio", "19.1.3.7", true},
    {"studio-21.1", "DaVinci Resolve Studio", "21.1.0.12", true},
    {"free-20.2", "DaVinci Resolve", "20.2.2.6", true},  // no io: bmd.readfile
    {"free-21.1", "DaVinci Resolve", "21.1.0.12", true},  // no io, no bmd.readfile: sandboxed loadfile
};

TEST_F(ResolveProfiles, EveryOperationOnEveryVersion) {
  const std::string dir = render_dir();
  for (const Profile& p : kProfiles) {
    SCOPED_TRACE(p.name);
    auto script = start_script(p.name);
    const JsonValue ping = call("resolve.ping");
    ASSERT_EQ(ping.get("ok"), JsonValue(true)) << to_json_text(ping) << script->output();
    EXPECT_EQ(ping.get("result").get("product"), JsonValue(p.product));
    EXPECT_EQ(ping.get("result").get("version"), JsonValue(p.version));

    const auto srt = helper->home().write_file(std::string("captions-") + p.name + ".srt",
                                               "1\n00:00:00,500 --> 00:00:01,000\nHi\n");
    const JsonValue subs = call("resolve.importSubtitles", R"({"path":)" + json_string(srt.string()) + "}");
    if (p.subtitles) {
      ASSERT_EQ(subs.get("ok"), JsonValue(true)) << to_json_text(subs);
      EXPECT_EQ(subs.get("result").get("itemCount"), JsonValue(1.0));
    } else {
      EXPECT_EQ(to_json_text(subs), R"({"error":"unsupported","ok":false})");
    }

    script->set_control(R"({"frameRate":"29.97 DF"})");
    const JsonValue context = call("resolve.context");
    ASSERT_EQ(context.get("ok"), JsonValue(true)) << to_json_text(context);
    const JsonValue& timeline = context.get("result").get("timeline");
    EXPECT_EQ(timeline.get("dropFrame"), JsonValue(true));
    if (p.subtitles) {
      const JsonValue& track = at(timeline.get("tracks").get("subtitle"), 0);
      EXPECT_EQ(track.get("name"), JsonValue("S1"));
      EXPECT_EQ(at(track.get("items"), 0).get("start"), JsonValue(86400.0 + 12)) << "at the timeline's start";
    }
    script->set_control("{}");

    const JsonValue clip = call("resolve.clipTimeline", R"({"dir":)" + json_string(dir) + R"(,"name":"cut"})");
    ASSERT_EQ(clip.get("ok"), JsonValue(true)) << to_json_text(clip);
    const std::string path(clip.get("result").get("path").as_text().value_or(""));
    EXPECT_EQ(path.rfind(dir + "/cut", 0), 0u) << path;
    EXPECT_EQ(helper->get("/file?path=" + path + "&length=4").body, "RIFF") << "the answer names the file written";

    EXPECT_EQ(script->output().find("stub: limitation dialog"), std::string::npos) << "the free edition's UI Manager";
    // Fusion keeps what scripts store under Global; the helper finds the
    // block there.
    EXPECT_NE(block_of(read_whole_file(script->prefs_path()), "\n\tGlobal = {").find("Brimvale = {"),
              std::string::npos);
    script->stop();
    EXPECT_NE(script->output().find("Brimvale: stopped"), std::string::npos) << script->output();
  }
}

TEST_F(ResolveProfiles, AHostWithNoWayToReadTheRequestSaysSoOnceAndEnds) {
  auto script = start_script("free-21.2", false);
  ASSERT_TRUE(script->wait_for_exit(10s)) << "the script ends instead of spinning";
  const std::string out = script->output();
  EXPECT_NE(out.find("cannot run in DaVinci Resolve 21.2.0.3 (free edition), which gives scripts no io, "
                     "bmd.readfile or loadfile"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  EXPECT_EQ(helper->rpc("resolve.ping"), R"({"error":"bridge_offline","ok":false})");
}

// A render is written only into the render folder, under a plain name, and
// never over a file that is there.
TEST_F(ResolveProfiles, ARenderStaysInsideTheFenceAndOverwritesNothing) {
  auto script = start_script("studio-21.1");
  const auto song = helper->home().write_file("Music/song.wav", "the user's own song");
  const std::string home = helper->home().path().string();
  const std::string dir = render_dir();
  struct Attack {
    std::string params;
    std::string error;
  };
  const Attack attacks[] = {
      {R"({"dir":)" + json_string(home + "/Music") + R"(,"name":"song"})", "path_not_allowed"},
      {R"({"dir":)" + json_string(dir + "/../../../../.config/autostart") + R"(,"name":"x"})", "path_not_allowed"},
      {R"({"dir":)" + json_string(dir + "-x") + "}", "path_not_allowed"},
      {R"({"dir":"Music"})", "path_not_allowed"},
      {R"({"dir":)" + json_string(dir) + R"(,"name":"../../x"})", "bad_name"},
      {R"({"name":"../../../../Music/song"})", "bad_name"},
      {R"({"name":"a/b"})", "bad_name"},
  };
  for (const auto& a : attacks) {
    EXPECT_EQ(helper->rpc("resolve.clipTimeline", a.params), R"({"error":")" + a.error + R"(","ok":false})")
        << a.params;
  }
  for (const auto& line : script->log_lines()) {
    const JsonValue entry = json_of(line);
    if (entry.get("op") != JsonValue("clipTimeline")) continue;
    EXPECT_TRUE(path_within(entry.get("params").get("dir").as_text().value_or(dir), dir))
        << "refused before it reached Resolve: " << line;
  }
  EXPECT_EQ(read_whole_file(song), "the user's own song");

  // The same name twice: the second render takes a free name.
  write_file(std::filesystem::path(dir) / "song_1.wav", "an earlier render");
  const JsonValue first = call("resolve.clipTimeline", R"({"dir":)" + json_string(dir) + R"(,"name":"song"})");
  ASSERT_EQ(first.get("ok"), JsonValue(true)) << to_json_text(first);
  EXPECT_EQ(first.get("result").get("path"), JsonValue(dir + "/song-2_1.wav"));
  EXPECT_EQ(read_whole_file(std::filesystem::path(dir) / "song_1.wav"), "an earlier render");
  const JsonValue second = call("resolve.clipTimeline", R"({"dir":)" + json_string(dir) + R"(,"name":"song"})");
  EXPECT_EQ(second.get("result").get("path"), JsonValue(dir + "/song-3_1.wav")) << to_json_text(second);
  EXPECT_EQ(read_whole_file(song), "the user's own song");
  EXPECT_FALSE(std::filesystem::exists(helper->home().path() / ".config/autostart"));
}

// While a call waits, a script that is busy rendering keeps its heartbeat
// and is waited for; one that is killed is reported offline within a few
// seconds, and so is every later call.
TEST_F(ResolveProfiles, AKilledScriptEndsTheWaitingCallAsOffline) {
  auto script = start_script("studio-19.1");
  script->set_control(R"({"renderPolls":25})");  // a render of about 5 s
  const JsonValue rendered = call("resolve.clipTimeline", R"({"name":"slow"})");
  EXPECT_EQ(rendered.get("ok"), JsonValue(true)) << "a busy script is not taken for gone: " << to_json_text(rendered);

  script->set_control(R"({"renderPolls":100000})");
  auto waiting = std::async(std::launch::async, [&] { return helper->rpc("resolve.clipTimeline", "{}"); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);
  script->kill();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(waiting.get(), R"({"error":"bridge_offline","ok":false})");
  EXPECT_LT(took, 15s) << "not the render's 600 s";
  EXPECT_EQ(helper->rpc("resolve.context"), R"({"error":"bridge_offline","ok":false})");
}

}  // namespace
}  // namespace brimvale::testing
