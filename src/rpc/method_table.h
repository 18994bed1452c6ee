// The table the RPC dispatcher routes by: one row per method name, and one
// handler for every name beginning "resolve.". Each method module gives
// its own rows; the helper puts them together once at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "rpc/rpc_context.h"
#include "rpc/rpc_error.h"

namespace brimvale {

// A table method: the call's context and its "params" value (the shared
// Null when the request had none).
using RpcHandler = std::function<RpcOutcome(RpcContext& ctx, const JsonValue& params)>;

// Every "resolve." method: the whole name ("resolve." included) and the
// timeout for its first answer.
using ResolveHandler = std::function<RpcOutcome(RpcContext& ctx, std::string_view method, const JsonValue& params,
                                                std::chrono::seconds timeout)>;

struct MethodRow {
  std::string_view name;  // compared exactly and case-sensitively
  RpcHandler handler;
};

using MethodRows = std::vector<MethodRow>;

struct MethodTable {
  MethodTable() = default;
  // The rows of `groups` in their order, and `resolve`.
  MethodTable(std::initializer_list<MethodRows> groups, ResolveHandler resolve);

  MethodRows rows;
  // Empty when no bridge is wired: the "resolve." names then answer
  // "bridge_offline".
  ResolveHandler resolve;
};

// The handler of a table method; null for unknown names and for the
// "resolve." names, which have no rows.
const RpcHandler* find_handler(const MethodTable& table, std::string_view method);

}  // namespace brimvale
