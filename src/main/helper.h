// The helper process: the records that live as long as it does (the gate,
// the task registry, the registered sources, the settings, the update
// record, the bridge), the RPC context and method table over them, the
// state every connection reaches and the connection threads that serve
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "http/connection_threads.h"
#include "http/helper_state.h"
#include "lifecycle/lifecycle.h"
#include "main/housekeeping.h"
#include "platform/dir_layout.h"
#include "platform/environment.h"
#include "rpc/allowed_sources.h"
#include "rpc/method_table.h"
#include "rpc/rpc_context.h"
#include "rpc/settings_store.h"
#include "rpc/task_registry.h"
#include "update/update_record.h"

namespace brimvale {

// Every way the helper process ends after start-up began, with its exit
// status (given by helper_main, the one place the process ends).
enum class HelperEnd {
  HelperRunning,  // a helper already answers on the default range: 0
  NoFreePort,     // no port to listen on: 1
  ListenerSetup,  // the listener cannot be made non-blocking: 1
  Idle,           // the housekeeping tick set shuttingDown: 0
  BrokenLock,     // a thread failed while it held the Lifecycle lock: 70
  StopSignal,     // SIGTERM, SIGINT or SIGHUP; the work under way was ended: 0
};

// The route services of the connections are the helper's own records.
class Helper final : public RouteServices {
 public:
  // The records of a helper serving on `port` with `token` and the panel in
  // `panelDir`, over `dirs`, with the bridge of `dirs` and `env`.
  Helper(const DirLayout& dirs, const EnvLookup& env, std::uint16_t port, std::string token,
         std::filesystem::path panelDir);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Serves connections from the non-blocking `listen_fd` and runs the
  // housekeeping tick about once a second until it decides the process
  // ends (Idle or BrokenLock), or until a stop signal arrives on the
  // signalfd `stop_fd` (-1 for none): then it stops accepting, cancels the
  // tasks and waits, bounded, for their workers and for the connections in
  // an operation (drain_for_stop), then, within the same bound, for the
  // connection threads still answering, and answers StopSignal. Connection and
  // worker threads may still run: the process must end before the helper
  // is destroyed.
  HelperEnd serve(int listen_fd, int stop_fd);

  const HelperState& state() const { return state_; }

  Result<void> begin_operation(bool allowDuringUpdate) override;
  void end_operation() override;
  bool allowed_during_update(std::string_view method) override;
  RpcOutcome dispatch(std::string_view method, const JsonValue& params) override;
  Result<FileRange> open_file_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Result<void> write_file_at(std::string_view path, std::uint64_t offset, std::string_view bytes) override;
  Result<void> append_file(std::string_view path, std::string_view bytes) override;
  std::uint64_t now_secs() override;

 private:
  const DirLayout dirs_;
  Bridge bridge_;
  Lifecycle lifecycle_;
  TaskRegistry tasks_;
  AllowedSources sources_;
  SettingsStore settings_;
  UpdateRecord updates_;
  Housekeeping housekeeping_;
  RpcContext ctx_;
  const MethodTable methods_;
  HelperState state_;
  ConnectionThreads threads_;
};

}  // namespace brimvale
