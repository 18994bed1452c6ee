// The one method table of the helper, put together from the rows of every
// method module.
#pragma once

#include "rpc/method_table.h"

namespace brimvale {

class Bridge;
class UpdateRecord;

// Every method the helper answers: the job, task, file, config, secure,
// host, shell, window, http, upload, ffmpeg and update rows, and the
// "resolve." names over `bridge`. `bridge` and `updates` must outlive the
// table.
MethodTable helper_method_table(Bridge& bridge, UpdateRecord& updates);

}  // namespace brimvale
