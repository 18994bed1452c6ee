// ctest-resource-lock: port443
// ctest-private-namespace
//
// The helper's end on a stop signal, and on being killed outright, while it
// runs real ffmpeg (a decode of a FIFO that never ends) and real curl (an
// upload whose answer trickles in from the local HTTPS server): no child
// may run on and, after a stop signal, no partial output may stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "support/helper_process.h"
#include "support/https_helper_test.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::json_of;
using testing::json_quote;

// "pid: command line" of every process whose command line mentions
// `marker` (zombies have none and are not listed).
std::vector<std::string> processes_mentioning(const std::string& marker) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::read_whole_file(entry.path() / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(marker) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

// Entries of `dir` whose names start with `prefix`.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// A mono 16-bit WAV header of unknown length, as a stream would carry it.
std::string streaming_wav_header() {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  return "RIFF" + le(0xffffffff, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
         le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(0xffffffff, 4);
}

class StopSignals : public testing::HttpsHelperTest {
 protected:
  ~StopSignals() override {
    if (fifo_ >= 0) ::close(fifo_);
  }

  fs::path tmp() const { return helper_->work_dir() / "tmp"; }
  std::string home() const { return helper_->home().path().string(); }

  std::string start_task(std::string_view method, const std::string& params) {
    const JsonValue reply = json_of(helper_->rpc(method, params));
    EXPECT_EQ(reply.get("ok"), JsonValue(true)) << to_json_text(reply);
    return std::string(reply.get("result").get("taskId").as_text().value_or(""));
  }

  // A decode whose ffmpeg has written samples and waits for more, and an
  // upload whose curl has begun the response file; both children running.
  void start_slow_work() {
    fs::create_directories(tmp());
    const fs::path fifo = tmp() / "endless.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so ffmpeg never sees the end; 30
    // seconds of samples are waiting in a large pipe buffer.
    fifo_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_, 0);
    ASSERT_GE(::fcntl(fifo_, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    const std::string samples = streaming_wav_header() + std::string(480000, '\x10');
    ASSERT_EQ(::write(fifo_, samples.data(), samples.size()), static_cast<ssize_t>(samples.size()));
    start_task("ffmpeg.decode", R"({"path": )" + json_quote(fifo.string()) + "}");

    const fs::path take = tmp() / "take.wav";
    std::ofstream(take, std::ios::binary) << std::string(200000, 'z');
    server_->set_routes(R"({"/v1/upload": {"bodySize": 100000, "chunkSize": 100, "chunkDelay": 0.5}})");
    start_task("upload.start",
               R"({"url": "https://api-test.localhost/v1/upload", "filePath": )" + json_quote(take.string()) + "}");

    const auto deadline = Clock::now() + 20s;
    auto ready = [&] {
      const auto decodes = files_starting(tmp(), "decode-");
      std::error_code ec;
      return decodes.size() == 1 && fs::file_size(tmp() / decodes[0], ec) > 0 &&
             files_starting(tmp(), "upload-").size() == 1 && processes_mentioning(home()).size() == 2;
    };
    while (!ready() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ready()) << "children: " << processes_mentioning(home()).size();
  }

  int fifo_ = -1;
};

TEST_F(StopSignals, TermEndsTheTasksRemovesTheirOutputsAndExitsZero) {
  start_slow_work();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(helper_->pid(), SIGTERM), 0);
  EXPECT_EQ(helper_->wait_exit(10s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  // A second is the promise; the margin is for a loaded machine.
  EXPECT_LT(took, 2s) << took.count() << " ms";
  EXPECT_EQ(processes_mentioning(home()), std::vector<std::string>{});
  EXPECT_EQ(files_starting(tmp(), "decode-"), std::vector<std::string>{});
  EXPECT_EQ(files_starting(tmp(), "upload-"), std::vector<std::string>{});
  EXPECT_EQ(helper_->stderr_text(),
            "Brimvale helper: serving http://127.0.0.1:" + std::to_string(helper_->port()) + "/open\n");
}

TEST_F(StopSignals, ChildrenOfAHelperKilledOutrightEndToo) {
  start_slow_work();
  helper_->kill();
  const auto deadline = Clock::now() + 10s;
  while (!processes_mentioning(home()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(processes_mentioning(home()), std::vector<std::string>{});
}

TEST(StopSignalsIdle, EachStopSignalEndsWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto helper = testing::HelperProcess::start();
    ASSERT_TRUE(helper);
    ASSERT_EQ(::kill(helper->pid(), signal), 0);
    EXPECT_EQ(helper->wait_exit(5s), 0) << signal;
  }
}

}  // namespace
}  // namespace brimvale
