/*
 * Reads text parameters and builds the plain success reply for the RPC handlers.
 */
#include "rpc/rpc_error.h"

namespace brimvale {

Result<std::string> required_text(const JsonValue& params, std::string_view key) {
  if (auto text = params.get(key).as_text()) return std::string(*text);
  // For the key "taskId" the code becomes "missing_taskId".
  std::string code = "missing_";
  code += key;
  return fail(std::move(code));
}

JsonValue ok_result() { return object_from_pairs({{"ok", true}}); }

}  // namespace brimvale
