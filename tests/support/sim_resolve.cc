#include "support/sim_resolve.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/find_tool.h"

namespace brimvale::testing {

std::string hex_of(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string fusion_prefs_text(std::string_view block_body) {
  std::string out =
      "{\n"
      "\tComp = {\n"
      "\t\tFrameFormat = { Name = \"HD {24}\", },\n"
      "\t},\n"
      "\tGlobal = {\n"
      "\t\tControls = {\n"
      "\t\t\tAddTool = \"AddTool{ id = 'FastNoise' };\",\n"
      "\t\t},\n"
      "\t\tBrimvale = {\n\t\t\t";
  out += block_body;
  out +=
      "\n\t\t},\n"
      "\t\tPaths = ordered() { Map = { [\"Scripts:\"] = \"UserPaths:Scripts\" } },\n"
      "\t},\n"
      "\tVersion = 19.1\n"
      "}";
  return out;
}

namespace {

void save_file(const std::filesystem::path& path, std::string_view content, const std::int64_t* secs) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path tmp = path.string() + ".tmp-save";
  write_file(tmp, content);
  if (secs != nullptr) set_mtime(tmp, *secs);
  if (::rename(tmp.c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot rename onto " << path;
}

}  // namespace

void replace_file(const std::filesystem::path& path, std::string_view content) {
  save_file(path, content, nullptr);
}

void replace_file_with_mtime(const std::filesystem::path& path, std::string_view content, std::int64_t secs) {
  save_file(path, content, &secs);
}

void set_mtime(const std::filesystem::path& path, std::int64_t secs, std::int64_t nanos) {
  const timespec times[2] = {{static_cast<time_t>(secs), static_cast<long>(nanos)},
                             {static_cast<time_t>(secs), static_cast<long>(nanos)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << path;
}

SimResolve::SimResolve(Options options) : options_(std::move(options)) {
  std::error_code ec;
  std::filesystem::create_directories(options_.workDir, ec);
  const std::string script = std::string(BRIMVALE_SOURCE_DIR) + "/tools/sim_resolve.py";
  std::vector<std::string> args = {"python3",
                                   script,
                                   "--profiles",
                                   options_.profilesRoot.string(),
                                   "--profile",
                                   options_.profile,
                                   "--session",
                                   options_.session,
                                   "--bridge-dir",
                                   options_.bridgeDir.string(),
                                   "--log",
                                   log_path().string(),
                                   "--control",
                                   control_path().string(),
                                   "--media-dir",
                                   media_dir().string(),
                                   "--poll-ms",
                                   "1"};
  if (!options_.announceDir) args.push_back("--no-announce-dir");
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  const std::filesystem::path out = options_.workDir / "sim.out";
  const auto python = find_executable("python3");
  auto out_fd = open_fd(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!python || !out_fd) {
    ADD_FAILURE() << "cannot start python3";
    return;
  }
  ChildSpec launch;
  launch.program = python->string();
  launch.arguments.assign(args.begin() + 1, args.end());
  launch.stdin_mode = StreamMode::inherit;
  launch.stdout_mode = StreamMode::descriptor;
  launch.stderr_mode = StreamMode::descriptor;
  launch.stream_fds[1] = out_fd->get();
  launch.stream_fds[2] = out_fd->get();
  auto child = ChildProcess::start(launch);
  if (!child) {
    ADD_FAILURE() << "cannot start python3";
    return;
  }
  child_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_whole_file(out).find("sim_resolve: ready") == std::string::npos) {
    auto ended = child_->try_wait();
    if (!ended || ended->has_value()) {
      child_.reset();
      ADD_FAILURE() << "the simulated Resolve ended early: " << read_whole_file(out);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the simulated Resolve did not start: " << read_whole_file(out);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SimResolve::~SimResolve() { stop(); }

void SimResolve::stop() {
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  (void)child_->wait();
  child_.reset();
}

std::filesystem::path SimResolve::prefs_path() const {
  return options_.profilesRoot / options_.profile / "Fusion.prefs";
}

void SimResolve::set_control(std::string_view json) const { replace_file(control_path(), json); }

std::vector<std::string> SimResolve::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_whole_file(log_path()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace brimvale::testing
