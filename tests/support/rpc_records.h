// The records an RPC handler reaches, over a private scratch home, and the
// one RpcContext of the tests over them. The layout is derived from a fixed
// environment: HOME is scratch/home, BRIMVALE_RESOLVE_HOME scratch/work.
// Header-only: the test executables that include it link the libraries it
// names.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lifecycle/lifecycle.h"
#include "platform/dir_layout.h"
#include "platform/environment.h"
#include "rpc/allowed_sources.h"
#include "rpc/rpc_context.h"
#include "rpc/settings_store.h"
#include "rpc/task_registry.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

class RpcRecords {
 public:
  // `port` is what "host.info" reports; task ids come from `taskIds` when it
  // is set (tests that must know an id before the task exists).
  explicit RpcRecords(std::uint16_t port = 0, TaskRegistry::IdSource taskIds = {})
      : dirs_(dir_layout_from_env(fixed_env({{"HOME", (scratch_ / "home").native()},
                                             {"BRIMVALE_RESOLVE_HOME", (scratch_ / "work").native()}}))),
        tasks_(taskIds ? TaskRegistry(std::move(taskIds)) : TaskRegistry()),
        ctx_{.port = port,
             .dirs = dirs_,
             .lifecycle = lifecycle_,
             .tasks = tasks_,
             .sources = sources_,
             .settings = settings_} {}
  RpcRecords(const RpcRecords&) = delete;
  RpcRecords& operator=(const RpcRecords&) = delete;

  RpcContext& ctx() { return ctx_; }
  const TempDir& scratch() const { return scratch_; }
  const DirLayout& dirs() const { return dirs_; }
  Lifecycle& lifecycle() { return lifecycle_; }
  TaskRegistry& tasks() { return tasks_; }
  AllowedSources& sources() { return sources_; }
  SettingsStore& settings() { return settings_; }

 private:
  TempDir scratch_;
  DirLayout dirs_;
  Lifecycle lifecycle_;
  TaskRegistry tasks_;
  AllowedSources sources_;
  SettingsStore settings_;
  RpcContext ctx_;
};

}  // namespace brimvale::testing
