/*
 * Starts a Resolve peer as a child process, with its output going to a file that the constructor
 * polls until the ready text appears. Tests then steer the peer through the control file, read its
 * log, and end it with stop(), kill() or the destructor. The paths all derive from options_, and
 * an empty child_ means that no peer is running, which makes the stopping methods harmless to
 * repeat. Files that a peer may be reading are replaced by rename, so it sees either the old text
 * or the new.
 */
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

extern char** environ;

namespace brimvale::testing {

// Each byte gives two digits, high half first: "A" (0x41) becomes "41". The loop variable is
// unsigned because a negative char would index before kDigits.
std::string hex_of(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// block_body goes in unescaped between the Controls and Paths tables, so the caller supplies its
// quotes and commas.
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
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. Its time is set before the rename, so nobody can see the new content under `path`
  // with another modification time.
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

// The two entries are the access and modification times, and both get the same value. nanos has to
// lie in 0 to 999999999, or utimensat refuses and a test failure is recorded.
void set_mtime(const std::filesystem::path& path, std::int64_t secs, std::int64_t nanos) {
  const timespec times[2] = {{static_cast<time_t>(secs), static_cast<long>(nanos)},
                             {static_cast<time_t>(secs), static_cast<long>(nanos)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << path;
}

namespace {

// Called while `sim` is still being constructed. That works because the path methods used here
// read only options_, which is initialised before the constructor body runs; child_ must not be
// needed here.
std::vector<std::string> simulator_args(const SimResolve::Options& o, const SimResolve& sim) {
  std::vector<std::string> args = {"python3", std::string(BRIMVALE_SOURCE_DIR) + "/tools/sim_resolve.py",
                                   "--profiles", o.profilesRoot.string(), "--profile", o.profile,
                                   "--session", o.session, "--bridge-dir", o.bridgeDir.string(),
                                   "--log", sim.log_path().string(), "--control", sim.control_path().string(),
                                   "--media-dir", sim.media_dir().string(), "--poll-ms", "1"};
  if (!o.announceDir) args.push_back("--no-announce-dir");
  return args;
}

// With no scriptFile, the first call in the process also runs the installer. An empty bridgeDir
// adds no switch, so the script picks the folder and the constructor reads it back from the
// output.
std::vector<std::string> script_args(const SimResolve::Options& o, const SimResolve& sim) {
  const std::filesystem::path script = o.scriptFile.empty() ? installed_script_copy() : o.scriptFile;
  std::vector<std::string> args = {"luajit", std::string(BRIMVALE_SOURCE_DIR) + "/tests/resolve/run_with_stub.lua",
                                   "--script", script.string(),
                                   "--profiles", o.profilesRoot.string(), "--profile", o.profile,
                                   "--control", sim.control_path().string(), "--media-dir", sim.media_dir().string(),
                                   "--log", sim.log_path().string()};
  if (!o.bridgeDir.empty()) {
    args.push_back("--bridge");
    args.push_back(o.bridgeDir.string());
  }
  if (!o.resolveProfile.empty()) {
    args.push_back("--resolve");
    args.push_back(o.resolveProfile);
  }
  return args;
}

// The test's environment with `extra` laid over it, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited entries that `extra` also names are dropped, so that no overridden name appears
    // twice. For "HOME=/x" the compared name is "HOME"; an entry without "=" is compared whole.
    if (!extra.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The session name in the script's first line "Brimvale V: session NAME, ...".
std::string announced_session(const std::string& out) {
  // The 10 added below is the length of ": session ". In "Brimvale 1: session ab, watching /t;
  // helper" the match is at 10, the name starts at 20 and the comma is at 22, which gives "ab".
  const auto at = out.find(": session ");
  if (at == std::string::npos) return {};
  const auto start = at + 10;
  return out.substr(start, out.find(',', start) - start);
}

// The folder in "..., watching DIR; helper ...".
std::string announced_dir(const std::string& out) {
  // The folder ends at "; helper " rather than at the next comma, so a path that contains commas
  // comes back whole. The 11 is the length of ", watching ".
  const auto at = out.find(", watching ");
  if (at == std::string::npos) return {};
  const auto start = at + 11;
  return out.substr(start, out.find("; helper ", start) - start);
}

// The scratch prefix of installed_script_copy(), removed at exit.
TempDir& install_prefix() {
  // Built on first use and shared by the helper path and the script copy, so both lie under the
  // same prefix.
  static TempDir prefix;
  return prefix;
}

}  // namespace

std::filesystem::path installed_helper_path() { return install_prefix() / "bin/brimvale-resolve-helper"; }

const std::filesystem::path& installed_script_copy() {
  // The static initialiser runs the install once. If it fails, the failure is recorded in the test
  // that called first, and later callers get the same path without another attempt.
  static const std::filesystem::path copy = [] {
    const TempDir& prefix = install_prefix();
    std::error_code ec;
    prefix.make_dir("bin");
    std::filesystem::create_symlink(std::filesystem::path(BRIMVALE_BUILD_DIR) / "brimvale-resolve-helper",
                                    installed_helper_path(), ec);
    prefix.write_file("share/brimvale-resolve/resolve/Brimvale.lua",
                      read_whole_file(std::filesystem::path(BRIMVALE_BUILD_DIR) / "resolve/Brimvale.lua"));
    const auto command = prefix.write_file(
        "bin/brimvale-resolve-install-script",
        read_whole_file(std::filesystem::path(BRIMVALE_SOURCE_DIR) / "resolve/install-script.sh"), 0755);
    const std::filesystem::path dest = prefix / "Scripts/Utility";
    ChildLaunch launch;
    launch.program = "/bin/sh";
    launch.arguments = {command.string(), dest.string()};
    launch.stdinMode = StreamMode::Inherit;
    auto child = ChildProcess::start(launch);
    const bool ran = child && [&] {
      auto status = child->wait();
      return status && status->success();
    }();
    if (!ran) ADD_FAILURE() << "brimvale-resolve-install-script failed";
    return dest / "Brimvale.lua";
  }();
  return copy;
}

// A peer that cannot be started or ends early leaves child_ empty. One that merely misses the 20 s
// deadline stays in child_, so the destructor still stops it.
SimResolve::SimResolve(Options options) : options_(std::move(options)) {
  std::error_code ec;
  std::filesystem::create_directories(options_.workDir, ec);
  std::vector<std::string> args = options_.script ? script_args(options_, *this) : simulator_args(options_, *this);
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  const std::filesystem::path out = output_path();
  const auto program = find_executable(args[0]);
  // Truncation matters: output left by an earlier peer in the same workDir could already hold the
  // ready text and end the wait below too soon.
  auto out_fd = open_fd(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!program || !out_fd) {
    ADD_FAILURE() << "cannot start " << args[0];
    return;
  }
  ChildLaunch launch;
  launch.program = program->string();
  launch.arguments.assign(args.begin() + 1, args.end());
  launch.stdinMode = StreamMode::Inherit;
  launch.stdoutMode = StreamMode::Descriptor;
  launch.stderrMode = StreamMode::Descriptor;
  // Both streams share one open file and hence one write position, so errors and normal output
  // follow each other instead of overwriting.
  launch.streamFds[1] = out_fd->get();
  launch.streamFds[2] = out_fd->get();
  if (!options_.env.empty()) launch.environment = environment_with(options_.env);
  auto child = ChildProcess::start(launch);
  if (!child) {
    ADD_FAILURE() << "cannot start " << args[0];
    return;
  }
  child_ = std::move(*child);
  if (options_.script && !options_.awaitSession) return;
  // For the script this text comes after the session name and the folder, so once it is in the
  // file both can be read complete.
  const std::string ready = options_.script ? "; helper " : "sim_resolve: ready";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_whole_file(out).find(ready) == std::string::npos) {
    auto ended = child_->try_wait();
    // An empty outer value means that the query failed, and a filled inner one that the peer has
    // exited. Both count as ended.
    if (!ended || ended->has_value()) {
      child_.reset();
      ADD_FAILURE() << "the Resolve peer ended early: " << read_whole_file(out);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the Resolve peer did not start: " << read_whole_file(out);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (options_.script) {
    options_.session = announced_session(read_whole_file(out));
    // stop() needs this folder for its stop file. One given by the caller is kept.
    if (options_.bridgeDir.empty()) options_.bridgeDir = announced_dir(read_whole_file(out));
  }
}

SimResolve::~SimResolve() { stop(); }

bool SimResolve::wait_for_exit(std::chrono::milliseconds limit) {
  if (!child_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The peer is queried before the clock is checked, so even a zero limit notices one that has
    // already exited.
    auto ended = child_->try_wait();
    if (!ended || ended->has_value()) {
      child_.reset();
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SimResolve::stop() {
  if (!child_) return;
  // The script gets 10 s to react to the stop file; after that, or when its folder is unknown,
  // SIGTERM follows. The file is removed in either case, so that it does not linger for the next
  // peer on the same folder. When wait_for_exit returns true it has already cleared child_, hence
  // the early return.
  if (options_.script && !options_.bridgeDir.empty()) {
    const auto stop_file = options_.bridgeDir / "stop";
    write_file(stop_file, "");
    const bool ended = wait_for_exit(std::chrono::seconds(10));
    // A host without os.remove leaves it; the user would remove it.
    std::error_code ec;
    std::filesystem::remove(stop_file, ec);
    if (ended) return;
  }
  ::kill(child_->pid(), SIGTERM);
  (void)child_->wait();
  child_.reset();
}

// SIGKILL cannot be caught, so the peer gets no chance to update its record. The wait reaps the
// process before child_ is cleared.
void SimResolve::kill() {
  if (!child_) return;
  ::kill(child_->pid(), SIGKILL);
  (void)child_->wait();
  child_.reset();
}

std::string SimResolve::output() const { return read_whole_file(output_path()); }

std::filesystem::path SimResolve::prefs_path() const {
  return options_.profilesRoot / options_.profile / "Fusion.prefs";
}

void SimResolve::set_control(std::string_view json) const { replace_file(control_path(), json); }

// Blank lines are skipped, and a last line without a newline is returned as it stands.
std::vector<std::string> SimResolve::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_whole_file(log_path()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace brimvale::testing
