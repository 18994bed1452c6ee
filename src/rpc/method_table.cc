/*
 * Joins the method rows of several modules into one list and finds handlers in it by a linear
 * scan.
 */
#include "rpc/method_table.h"

namespace brimvale {

MethodTable::MethodTable(std::initializer_list<MethodRows> groups, ResolveHandler resolve)
    : resolve(std::move(resolve)) {
  for (const MethodRows& group : groups) rows.insert(rows.end(), group.begin(), group.end());
}

const RpcHandler* find_handler(const MethodTable& table, std::string_view method) {
  for (const MethodRow& row : table.rows) {
    // With duplicate names the row added first wins. The pointer goes into table.rows, so changing
    // that vector can leave it dangling.
    if (row.name == method) return &row.handler;
  }
  return nullptr;
}

}  // namespace brimvale
