/*
 * Holds the helper's long-lived state in one object and answers the HelperServices calls with it.
 * Operations are counted by the Lifecycle, methods go to the dispatcher with a context that points
 * at the members, and file calls go to the file transfer functions. The periodic tick asks
 * Housekeeping whether to go on, and either returns that answer or ends the process.
 */
#include "main/helper_services.h"

#include <unistd.h>

#include <cstdio>

#include "bridge/bridge.h"
#include "lifecycle/lifecycle.h"
#include "main/housekeeping.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "rpc/allowed_sources.h"
#include "rpc/dispatcher.h"
#include "rpc/file_transfer.h"
#include "rpc/rpc_context.h"
#include "rpc/settings_store.h"
#include "rpc/task_registry.h"
#include "update/update_record.h"

namespace brimvale {
namespace {

class Services final : public HelperServices {
 public:
  Services(const DirLayout& dirs, std::uint16_t port)
      : dirs_(dirs), bridge_(Bridge::from_layout(dirs_, process_env())), housekeeping_(lifecycle_, pgrep_finds_no_resolve) {
    ctx_.port = port;
    ctx_.dirs = &dirs_;
    ctx_.lifecycle = &lifecycle_;
    ctx_.tasks = &tasks_;
    ctx_.sources = &sources_;
    ctx_.settings = &settings_;
    ctx_.bridge = &bridge_;
    ctx_.updates = &updates_;
  }

  Result<void> begin_operation(bool allowDuringUpdate) override {
    return lifecycle_.begin_operation(allowDuringUpdate);
  }
  void end_operation() override { lifecycle_.end_operation(); }
  // The qualified name reaches the free function; unqualified, the member would call itself.
  bool allowed_during_update(std::string_view method) override { return brimvale::allowed_during_update(method); }
  RpcOutcome dispatch(std::string_view method, const JsonValue& params) override {
    return dispatch_rpc(ctx_, method, params);
  }
  Result<FileRange> open_file_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override {
    // Reading is also given the allowed sources, while the two writing calls below get the folder
    // layout alone.
    return brimvale::open_file_range(dirs_, sources_, path, offset, length);
  }
  Result<void> write_file_at(std::string_view path, std::uint64_t offset, std::string_view bytes) override {
    return brimvale::write_file_at(dirs_, path, offset, bytes);
  }
  Result<void> append_file(std::string_view path, std::string_view bytes) override {
    return brimvale::append_file(dirs_, path, bytes);
  }
  std::uint64_t now_secs() override { return unix_now_secs(); }

  bool housekeeping_tick(HelperState& state) override {
    // Relaxed order is enough, as the time is used by itself and no other data is read on the
    // strength of it.
    const std::uint64_t lastActivity = state.lastActivity.load(std::memory_order_relaxed);
    switch (housekeeping_.tick(unix_now_secs(), lastActivity)) {
      case TickDecision::KeepRunning:
        return false;
      case TickDecision::ExitIdle:
        return true;
      case TickDecision::ExitBroken:
        break;
    }
    // A thread failed while it held the Lifecycle lock: nothing can be
    // admitted or decided any more.
    std::fflush(stdout);
    // Flushed by hand because _exit skips the stdio buffers, along with destructors and exit
    // handlers.
    std::fflush(stderr);
    ::_exit(70);
  }

 private:
  // The order matters: bridge_ is built from dirs_, and housekeeping_ keeps company with
  // lifecycle_, which is built before it.
  DirLayout dirs_;
  Bridge bridge_;
  Lifecycle lifecycle_;
  TaskRegistry tasks_;
  AllowedSources sources_;
  SettingsStore settings_;
  UpdateRecord updates_;
  Housekeeping housekeeping_;
  RpcContext ctx_;
};

}  // namespace

HelperServices* make_helper_services(const DirLayout& dirs, std::uint16_t port) {
  // Made with new and handed out as a bare pointer; nothing here deletes it.
  return new Services(dirs, port);
}

}  // namespace brimvale
