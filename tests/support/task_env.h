// The records an RPC handler that starts a task reaches, over a scratch work
// directory, for unit tests of the task methods. Header-only: the test
// executables that include it link the libraries it names.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.h"
#include "support/json_of.h"
#include "support/rpc_records.h"

namespace brimvale::testing {


class TaskEnv : public RpcRecords {
 public:
  TaskEnv() : TaskEnv(TaskRegistry::IdSource()) {}
  // Task ids from `taskIds` when it is set (tests that must know an id
  // before the task exists).
  explicit TaskEnv(TaskRegistry::IdSource taskIds) : RpcRecords(0, std::move(taskIds)) { ensure_dir(dirs().workDir); }

  // Operations counted by the lifecycle now.
  std::uint64_t active() {
    auto s = lifecycle().state();
    return s ? s->active : ~std::uint64_t{0};
  }

  // The snapshot of task `id`.
  JsonValue snapshot(const std::string& id) {
    auto s = tasks().task_snapshot(id);
    return s ? *s : JsonValue();
  }

  // Polls until task `id` leaves "running" and its worker has returned its
  // operation unit, or `timeout` passes; returns the last snapshot.
  JsonValue wait_for_end(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    JsonValue snap = snapshot(id);
    while (std::chrono::steady_clock::now() < deadline) {
      snap = snapshot(id);
      const auto state = snap.get("state").as_text();
      if (state && *state != "running" && active() == 0) return snap;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "task " << id << " did not end in time";
    return snap;
  }

  // The text of result member "taskId", or "" when the outcome is an error.
  template <class Outcome>
  static std::string task_id(const Outcome& outcome) {
    if (!outcome) return {};
    auto id = outcome->get("taskId").as_text();
    return id ? std::string(*id) : std::string();
  }

  // Files in `dir` whose names start with `prefix`.
  static std::vector<std::string> files_starting(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

};

// Sets an environment variable for the life of the object and puts the old
// value back. Only while no other thread reads the environment (a worker
// starting a child does).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A stand-in program named `name` in directory `dir` that writes each of its
// arguments followed by a NUL byte to `record`, copies what it can read on
// descriptor 3 to `record` + ".fd3", prints `stdoutText` and exits with
// `exitCode`.
inline std::filesystem::path write_recording_tool(const std::filesystem::path& dir, const std::string& name,
                                                  const std::filesystem::path& record,
                                                  const std::string& stdoutText = "", int exitCode = 0) {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  // Shell built-ins and /bin/cat only: PATH may name nothing but `dir`.
  write_file(path,
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + "'\n"
             "/bin/cat 2>/dev/null <&3 > '" + record.string() + ".fd3'\n"
             "printf '%s' '" + stdoutText + "'\n"
             "exit " + std::to_string(exitCode) + "\n",
             0755);
  return path;
}

// The arguments a recording tool wrote.
inline std::vector<std::string> read_recorded_arguments(const std::filesystem::path& record) {
  std::ifstream in(record, std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace brimvale::testing
