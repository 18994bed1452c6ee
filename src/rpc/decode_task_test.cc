#include "rpc/decode_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "platform/fd.h"
#include "support/task_env.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::TaskEnv;
using testing::json_of;


// Window values that are zero, negative or not finite drop their option, while a number given as
// text counts. For the rate, 2.5 gives 3 and 3.5 gives 4: rounding half to even would give 2 for
// the first. A NaN rate becomes 0, but true is no number at all and so gives the default 16000.
TEST(DecodeArguments, OptionalWindowAndSampleRate) {
  const std::vector<std::string> head{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  const std::vector<std::string> tail{"-map", "0:a:0", "-vn", "-ac", "1", "-ar"};
  struct Case {
    const char* params;
    std::vector<std::string> windowBefore;  // between "-y" and "-i"
    std::vector<std::string> windowAfter;   // between the input and "-map"
    const char* rate;
  } cases[] = {
      {R"({})", {}, {}, "16000"},
      {R"({"start": 0, "duration": 0})", {}, {}, "16000"},
      {R"({"start": -1, "duration": -2})", {}, {}, "16000"},
      {R"({"start": 2.5})", {"-ss", "2.5"}, {}, "16000"},
      {R"({"start": "2.5", "duration": "10"})", {"-ss", "2.5"}, {"-t", "10"}, "16000"},
      {R"({"duration": 0.25})", {}, {"-t", "0.25"}, "16000"},
      {R"({"start": 1e21})", {"-ss", "1000000000000000000000"}, {}, "16000"},
      {R"({"start": "inf", "duration": "nan"})", {}, {}, "16000"},
      {R"({"sampleRate": 2.5})", {}, {}, "3"},
      {R"({"sampleRate": 3.5})", {}, {}, "4"},
      {R"({"sampleRate": 44100.49})", {}, {}, "44100"},
      {R"({"sampleRate": -8000})", {}, {}, "0"},
      {R"({"sampleRate": 1e12})", {}, {}, "4294967295"},
      {R"({"sampleRate": 4294967295})", {}, {}, "4294967295"},
      {R"({"sampleRate": true})", {}, {}, "16000"},
      {R"({"sampleRate": "nan"})", {}, {}, "0"},
      {R"({"sampleRate": "22050"})", {}, {}, "22050"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = head;
    // The position matters to ffmpeg: "-ss" before "-i" belongs to the input and seeks in it,
    // while "-t" after the input limits the output.
    expected.insert(expected.end(), c.windowBefore.begin(), c.windowBefore.end());
    expected.push_back("-i");
    expected.push_back("/in.wav");
    expected.insert(expected.end(), c.windowAfter.begin(), c.windowAfter.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back(c.rate);
    expected.push_back("-f");
    expected.push_back("s16le");
    expected.push_back("/out.raw");
    EXPECT_EQ(decode_arguments(json_of(c.params), "/in.wav", "/out.raw"), expected) << c.params;
  }
}

TEST(DecodeArguments, InputNotStartingWithSlashIsMadeRelativeToTheCurrentDirectory) {
  EXPECT_EQ(ffmpeg_input_argument("/w/a.wav"), "/w/a.wav");
  EXPECT_EQ(ffmpeg_input_argument("https://host/x"), "./https://host/x");
  EXPECT_EQ(ffmpeg_input_argument("concat:/a|/b"), "./concat:/a|/b");
  EXPECT_EQ(ffmpeg_input_argument("-i"), "./-i");
  EXPECT_EQ(ffmpeg_input_argument(""), "./");
}

// Decoding with the real ffmpeg on media that ffmpeg itself generates.
class DecodeTaskTest : public ::testing::Test {
 protected:
  // The text goes through the shell, so callers quote what needs it. ASSERT_EQ needs a function
  // returning void and leaves only this one, so a caller goes on after a failure.
  static void run_ffmpeg(const std::string& args) {
    const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The file goes into workDir, which the read fence allows, so a test can decode it without
  // registering it. The name must hold no single quote, as the path is quoted with them.
  fs::path make_media(const std::string& name, const std::string& inputs) {
    const fs::path p = env_.dirs().workDir / name;
    run_ffmpeg(inputs + " '" + p.string() + "'");
    return p;
  }

  // Starts a decode and waits for its end.
  JsonValue decode(const std::string& paramsJson, std::string* id = nullptr) {
    auto out = ffmpeg_decode(env_.ctx(), json_of(paramsJson));
    // EXPECT, not ASSERT, because this function returns a value.
    EXPECT_TRUE(out) << (out ? "" : out.error().code);
    const std::string taskId = TaskEnv::task_id(out);
    // The output file's name is built from the id, so tests that check the path need it.
    if (id != nullptr) *id = taskId;
    return env_.wait_for_end(taskId);
  }

  // Outputs still in tmpDir; an empty list shows that the worker removed its file.
  std::vector<std::string> decode_files() { return TaskEnv::files_starting(env_.dirs().tmpDir, "decode-"); }

  // gtest builds a new fixture object for each test, so each one gets its own environment.
  TaskEnv env_;
};

// Joins each pair of bytes low byte first, whatever the byte order of the host: 01 80 becomes
// 0x8001, which is -32767. The unsigned char casts keep a byte of 0x80 or more from being
// sign-extended over its neighbour. An odd last byte is dropped.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// The tone's frequency from its zero crossings, and its RMS level.
void expect_tone(const std::string& bytes, double rate, double hz) {
  const auto s = samples_of(bytes);
  // Stops before the divisions below when there is little or no output.
  ASSERT_GT(s.size(), 100u);
  std::size_t crossings = 0;
  double sum = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Zero counts as positive, so a sample exactly on the axis does not add a crossing of its own.
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    sum += double(s[i]) * s[i];
  }
  const double seconds = double(s.size()) / rate;
  // A sine crosses zero twice in a cycle: 440 Hz over 2 s gives about 1760 crossings, and 1760 / 2
  // / 2 = 440. The 2% leeway is 8.8 Hz here.
  EXPECT_NEAR(crossings / 2.0 / seconds, hz, hz * 0.02);
  EXPECT_GT(std::sqrt(sum / double(s.size())), 1000.0) << "the signal is near silence";
}

// Gives empty bytes when there is no result path or the file cannot be read, which the callers'
// size checks then report.
std::string result_bytes(const JsonValue& snap) {
  auto path = snap.get("result").get("path").as_text();
  if (!path) return {};
  auto bytes = read_file_bytes(fs::path(std::string(*path)));
  return bytes ? *bytes : std::string();
}

TEST_F(DecodeTaskTest, WavAndMp4DecodeToTheToneAtTheRequestedRate) {
  const fs::path wav = make_media("tone.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2");
  const fs::path mp4 = make_media("tone.mp4",
                                  "-f lavfi -i color=c=black:s=64x64:d=2 -f lavfi -i "
                                  "sine=frequency=440:sample_rate=44100:duration=2 -c:v mpeg4 -c:a aac -shortest");

  std::string id;
  JsonValue snap = decode(R"({"path": ")" + wav.string() + R"("})", &id);
  EXPECT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  EXPECT_EQ(snap.get("result").get("path").as_text(), (env_.dirs().tmpDir / ("decode-" + id + ".raw")).string());
  // A decode reports no progress in bytes, so both counters stay at 0.
  EXPECT_EQ(snap.get("bytesDone").as_number(), 0);
  EXPECT_EQ(snap.get("bytesTotal").as_number(), 0);
  std::string bytes = result_bytes(snap);
  EXPECT_EQ(bytes.size(), 2u * 16000 * 2);  // 2 s, 16000 samples/s, 2 bytes each
  expect_tone(bytes, 16000, 440);

  // This input also has a video stream, which the decode must leave out. The expected size is 2 *
  // 8000 * 2 = 32000 bytes, give or take 640.
  snap = decode(R"({"path": ")" + mp4.string() + R"(", "sampleRate": 8000})");
  EXPECT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  bytes = result_bytes(snap);
  // AAC carries some padding: within 2% of 2 s.
  EXPECT_NEAR(double(bytes.size()), 2.0 * 8000 * 2, 2.0 * 8000 * 2 * 0.02);
  expect_tone(bytes, 8000, 440);
}

TEST_F(DecodeTaskTest, StartAndDurationSelectAWindow) {
  // 220 Hz for the first second, 880 Hz for the second.
  const fs::path wav = make_media(
      "two.wav",
      "-f lavfi -i sine=frequency=220:sample_rate=48000:duration=1 -f lavfi -i "
      "sine=frequency=880:sample_rate=48000:duration=1 -filter_complex concat=n=2:v=0:a=1");
  // The window runs from 1.25 s to 1.75 s, wholly inside the 880 Hz half, so a start that was
  // ignored would show up as 220 Hz. The duration is text to cover that form too.
  JsonValue snap = decode(R"({"path": ")" + wav.string() + R"(", "start": 1.25, "duration": "0.5"})");
  ASSERT_EQ(snap.get("state").as_text(), "done") << to_json_text(snap);
  const std::string bytes = result_bytes(snap);
  EXPECT_EQ(bytes.size(), 16000u);  // 0.5 s at 16000 samples/s
  expect_tone(bytes, 16000, 880);
}

TEST_F(DecodeTaskTest, NoAudioOrMissingInputFailsAndLeavesNoOutput) {
  const fs::path silent = make_media("silent.mp4", "-f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4");
  // The first input has no audio stream for "0:a:0" to select. The second does not exist, but lies
  // within workDir, so the call is accepted and the failure appears only as the task's end state.
  for (const fs::path& p : {silent, env_.dirs().workDir / "missing.wav"}) {
    const JsonValue snap = decode(R"({"path": ")" + p.string() + R"("})");
    EXPECT_EQ(snap.get("state").as_text(), "error") << p;
    EXPECT_EQ(snap.get("error").as_text(), "ffmpeg_failed") << p;
    // No wait is needed: the worker removes the file before it sets the end state.
    EXPECT_EQ(decode_files(), std::vector<std::string>{}) << p;
  }
}

TEST_F(DecodeTaskTest, CancelStopsADecodeThatNeverGetsInput) {
  // Opening a FIFO for reading blocks until a writer opens it, and none ever does, so ffmpeg
  // cannot end by itself before the cancel.
  const fs::path fifo = env_.dirs().workDir / "never.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto out = ffmpeg_decode(env_.ctx(), json_of(R"({"path": ")" + fifo.string() + R"("})"));
  ASSERT_TRUE(out);
  const std::string id = TaskEnv::task_id(out);
  // Longer than one poll of 100 ms, so the worker has had time to find the child still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(env_.snapshot(id).get("state").as_text(), "running");

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(env_.tasks().request_cancel(id));
  const JsonValue snap = env_.wait_for_end(id);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(snap.get("state").as_text(), "cancelled");
  // The kill comes within one poll and the state at the next: about 200 ms.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(decode_files(), std::vector<std::string>{});
}

// The unit is taken before the parameters are looked at, so each early return has to give it back.
// The search for ffmpeg also comes before them, so these rows need it installed. The row with
// "/../" begins with workDir but leads out of it.
TEST_F(DecodeTaskTest, RefusedCallsCreateNoTaskAndReturnTheirUnit) {
  struct Case {
    std::string params;
    const char* error;
  } cases[] = {
      {R"({})", "missing_path"},
      {R"({"path": 3})", "missing_path"},
      {R"({"path": "/etc/passwd"})", "path_not_allowed"},
      {R"({"path": ")" + env_.dirs().workDir.string() + R"(/../x.wav"})", "path_not_allowed"},
      {R"({"path": "relative.wav"})", "path_not_allowed"},
  };
  for (const auto& c : cases) {
    auto out = ffmpeg_decode(env_.ctx(), json_of(c.params));
    ASSERT_FALSE(out) << c.params;
    EXPECT_EQ(out.error().code, c.error) << c.params;
    EXPECT_EQ(env_.active(), 0u) << c.params;
    EXPECT_EQ(env_.tasks().any_task_running(), false) << c.params;
  }
}

TEST_F(DecodeTaskTest, RefusedWhileAnUpdateIsApplied) {
  ASSERT_TRUE(env_.lifecycle().begin_operation(true));
  ASSERT_TRUE(env_.lifecycle().begin_update_apply());
  // "x" is not a readable path, yet the answer is "update_busy", which shows that the update check
  // comes first.
  auto out = ffmpeg_decode(env_.ctx(), json_of(R"({"path": "x"})"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "update_busy");
  // Undone in reverse order; the count of 0 then shows that the refused call left no unit behind.
  env_.lifecycle().clear_updating();
  env_.lifecycle().end_operation();
  EXPECT_EQ(env_.active(), 0u);
}

// The exact argument vector, recorded by a stand-in ffmpeg. A registered
// source that looks like a URL reaches ffmpeg as a relative file name.
TEST_F(DecodeTaskTest, ArgumentVectorOfAStandIn) {
  const fs::path bin = env_.scratch() / "bin";
  const fs::path record = env_.scratch() / "argv";
  testing::write_recording_tool(bin, "ffmpeg", record);
  testing::ScopedEnv path("PATH", bin.string());
  // As a relative name it lies in none of the readable directories, so it passes the fence only by
  // being registered.
  env_.sources().add("https://host/x");

  std::string id;
  const JsonValue snap =
      decode(R"({"path": "https://host/x", "start": "2.5", "duration": 1.5, "sampleRate": 2.5})", &id);
  // The worker goes by the exit status alone and does not check that an output file was written.
  EXPECT_EQ(snap.get("state").as_text(), "done");
  const std::string output = (env_.dirs().tmpDir / ("decode-" + id + ".raw")).string();
  const std::vector<std::string> expected{"-hide_banner", "-nostdin", "-loglevel", "error", "-y",  "-ss",
                                          "2.5",          "-i",       "./https://host/x",   "-t",  "1.5",
                                          "-map",         "0:a:0",    "-vn",       "-ac",   "1",   "-ar",
                                          "3",            "-f",       "s16le",     output};
  EXPECT_EQ(testing::read_recorded_arguments(record), expected);
}

}  // namespace
}  // namespace brimvale
