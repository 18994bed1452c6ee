// The process-wide records an RPC handler of this folder may reach. The
// helper builds one at start-up over the records it owns; tests build one
// over records of their own. Records of the folders above (the bridge, the
// update record) are bound into their methods' rows instead.
#pragma once

#include <cstdint>

namespace brimvale {

struct DirLayout;        // platform/dir_layout.h
class Lifecycle;         // lifecycle/lifecycle.h
class TaskRegistry;      // rpc/task_registry.h
class AllowedSources;    // rpc/allowed_sources.h
class SettingsStore;     // rpc/settings_store.h

struct RpcContext {
  std::uint16_t port;
  const DirLayout& dirs;
  Lifecycle& lifecycle;
  TaskRegistry& tasks;
  AllowedSources& sources;
  SettingsStore& settings;
};

}  // namespace brimvale
