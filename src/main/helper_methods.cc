/*
 * Joins the row sets of the method modules and the handler for the bridge's names into one table,
 * so a module's methods are reachable through this table only when its rows are listed in the call
 * below.
 */
#include "main/helper_methods.h"

#include "bridge/resolve_methods.h"
#include "rpc/decode_task.h"
#include "rpc/file_methods.h"
#include "rpc/host_methods.h"
#include "rpc/http_request.h"
#include "rpc/job_methods.h"
#include "rpc/secure_store.h"
#include "rpc/settings_store.h"
#include "rpc/upload_task.h"
#include "update/update_methods.h"

namespace brimvale {

MethodTable helper_method_table(Bridge& bridge, UpdateRecord& updates) {
  return MethodTable(
      {
          job_method_rows(),
          file_method_rows(),
          settings_method_rows(),
          secure_method_rows(),
          host_method_rows(),
          http_method_rows(),
          upload_method_rows(),
          decode_method_rows(),
          update_method_rows(updates),
      },
      resolve_handler(bridge));
}

}  // namespace brimvale
