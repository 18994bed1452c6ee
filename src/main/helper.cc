/*
 * Ties together the records that live as long as the process and answers the connections' requests
 * from them. serve hands the listener and a tick to run_main_loop, which ends on the tick's
 * decision or on a stop signal. Connections reach the other methods through state_.services, which
 * points back at this object, and those methods forward to the lifecycle, the RPC table or the
 * file functions.
 */
#include "main/helper.h"

#include <algorithm>
#include <chrono>

#include "http/connection.h"
#include "main/helper_methods.h"
#include "main/main_loop.h"
#include "main/stop_drain.h"
#include "platform/clock.h"
#include "rpc/dispatcher.h"
#include "rpc/file_transfer.h"

namespace brimvale {

// Members are built in the order the class declares them, which matters here: bridge_ reads dirs_,
// and ctx_ refers to records that must already exist. The body completes state_ before serve
// passes threads_ a listener.
Helper::Helper(const DirLayout& dirs, const EnvLookup& env, std::uint16_t port, std::string token,
               std::filesystem::path panelDir)
    : dirs_(dirs),
      bridge_(Bridge::from_layout(dirs_, env)),
      housekeeping_(lifecycle_, pgrep_finds_no_resolve),
      ctx_{.port = port,
           .dirs = dirs_,
           .lifecycle = lifecycle_,
           .tasks = tasks_,
           .sources = sources_,
           .settings = settings_},
      methods_(helper_method_table(bridge_, updates_)),
      threads_([this](UniqueFd fd) { handle_connection(std::move(fd), state_); }) {
  state_.port = port;
  state_.token = std::move(token);
  state_.panelDir = std::move(panelDir);
  state_.services = this;
  state_.lastActivity.store(unix_now_secs(), std::memory_order_relaxed);
}

HelperEnd Helper::serve(int listen_fd, int stop_fd) {
  HelperEnd end = HelperEnd::Idle;
  const LoopEnd loop = run_main_loop(listen_fd, threads_, stop_fd, [&] {
    const std::uint64_t lastActivity = state_.lastActivity.load(std::memory_order_relaxed);
    switch (housekeeping_.tick(unix_now_secs(), lastActivity)) {
      case TickDecision::KeepRunning:
        return false;
      case TickDecision::ExitIdle:
        end = HelperEnd::Idle;
        return true;
      case TickDecision::ExitBroken:
        end = HelperEnd::BrokenLock;
        return true;
    }
    return false;
  });
  if (loop == LoopEnd::Tick) return end;
  // One deadline covers both waits, so time spent draining is taken from the time left for
  // answers. A negative remainder becomes 0, and a fraction such as 0.4 ms is rounded up to 1 ms.
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainBound;
  // Whether the work ended in time or not, the process ends now.
  (void)drain_for_stop(lifecycle_, tasks_);
  // Answers still being written get to finish, within the same bound.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  (void)threads_.wait_until_done(std::max(left, std::chrono::milliseconds(0)));
  return HelperEnd::StopSignal;
}

Result<void> Helper::begin_operation(bool allowDuringUpdate) { return lifecycle_.begin_operation(allowDuringUpdate); }

void Helper::end_operation() { lifecycle_.end_operation(); }

// The namespace qualifier is essential: without it the name would find this member and the call
// would recurse.
bool Helper::allowed_during_update(std::string_view method) { return brimvale::allowed_during_update(method); }

RpcOutcome Helper::dispatch(std::string_view method, const JsonValue& params) {
  return dispatch_rpc(ctx_, methods_, method, params);
}

Result<FileRange> Helper::open_file_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  return brimvale::open_file_range(dirs_, sources_, path, offset, length);
}

Result<void> Helper::write_file_at(std::string_view path, std::uint64_t offset, std::string_view bytes) {
  return brimvale::write_file_at(dirs_, path, offset, bytes);
}

Result<void> Helper::append_file(std::string_view path, std::string_view bytes) {
  return brimvale::append_file(dirs_, path, bytes);
}

std::uint64_t Helper::now_secs() { return unix_now_secs(); }

}  // namespace brimvale
