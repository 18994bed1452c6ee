// The process-wide records an RPC handler may reach. Main builds one at
// start-up; tests build their own over temporary directories.
#pragma once

#include <cstdint>

namespace brimvale {

struct DirLayout;        // platform/dir_layout.h
class Lifecycle;         // lifecycle/lifecycle.h
class TaskRegistry;      // rpc/task_registry.h
class AllowedSources;    // rpc/allowed_sources.h
class SettingsStore;     // rpc/settings_store.h
class UpdateRecord;      // update/update_record.h
class Bridge;            // bridge/bridge.h

struct RpcContext {
  std::uint16_t port = 0;
  const DirLayout* dirs = nullptr;
  Lifecycle* lifecycle = nullptr;
  TaskRegistry* tasks = nullptr;
  AllowedSources* sources = nullptr;
  SettingsStore* settings = nullptr;
  UpdateRecord* updates = nullptr;
  Bridge* bridge = nullptr;
};

}  // namespace brimvale
