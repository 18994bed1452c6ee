// The process-wide state every connection thread reaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "platform/result.h"
#include "rpc/file_transfer.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// What the authorised routes act on: the operation gate, the RPC
// dispatcher and the file transfers. The helper plugs in the real records;
// router tests plug in a recording stand-in.
class RouteServices {
 public:
  virtual ~RouteServices() = default;

  // The update gate. A failure is answered as an RPC error reply with its
  // code, or, when it ends_unanswered (http/response.h), ends the connection
  // unanswered.
  virtual Result<void> begin_operation(bool allowDuringUpdate) = 0;
  // Called once after every successful begin_operation, after the answer.
  virtual void end_operation() = 0;

  // Whether `method` may run while an update is being applied.
  virtual bool allowed_during_update(std::string_view method) = 0;

  virtual RpcOutcome dispatch(std::string_view method, const JsonValue& params) = 0;

  // The file transfer routes; failures carry the error text answered with 400.
  virtual Result<FileRange> open_file_range(std::string_view path, std::uint64_t offset,
                                            std::uint64_t length) = 0;
  virtual Result<void> write_file_at(std::string_view path, std::uint64_t offset, std::string_view bytes) = 0;
  virtual Result<void> append_file(std::string_view path, std::string_view bytes) = 0;

  virtual std::uint64_t now_secs() = 0;
};

struct HelperState {
  // Written once before the first connection is accepted, then only read.
  std::uint16_t port = 0;
  std::string token;  // 48 lowercase hexadecimal characters
  std::filesystem::path panelDir;
  // Unix seconds of the last authorised request; read by the housekeeping
  // tick.
  std::atomic<std::uint64_t> lastActivity{0};
  RouteServices* services = nullptr;
};

}  // namespace brimvale
